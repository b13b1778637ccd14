#pragma once
// Read-only access to values under HKEY_LOCAL_MACHINE. On Linux the machine's registry is the wine
// prefix's system.reg; the 32-bit view is its Wow6432Node branch, as on 64-bit Windows.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/sys/options.hpp"

namespace korvane::sys {

enum class RegistryView : std::uint8_t {
    Native,  // the view of a 64-bit program
    Wow32,   // the view of 32-bit programs
};

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// The largest system.reg read (a real prefix's is tens of megabytes).
inline constexpr std::uint64_t kMaxRegistryBytes = std::uint64_t{256} << 20;

// A value's type and its data exactly as stored (strings are UTF-16LE with their terminator).
struct RegistryValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const RegistryValue&) const = default;
};

struct KeyNotFound {
    bool operator==(const KeyNotFound&) const = default;
};
struct ValueNotFound {
    bool operator==(const ValueNotFound&) const = default;
};
using RegistryRead = std::variant<KeyNotFound, ValueNotFound, RegistryValue>;

// The value `value_name` of the key `key_path` (backslashes between the parts) under
// HKEY_LOCAL_MACHINE in `view`. A key that cannot be opened, for whatever reason, is KeyNotFound.
// On Linux the file is read line by line up to the key's value: a prefix without system.reg (or
// none in the options), or one whose system.reg is no regular file or is larger than
// kMaxRegistryBytes, has no keys. Blocks on the file system.
RegistryRead read_machine_value(const Options& options, std::string_view key_path,
                                RegistryView view, std::string_view value_name);

// The same read from the text of a wine registry file (the Linux stand-in's reader, for tests).
RegistryRead read_reg_file_value(std::string_view file_text, std::string_view key_path,
                                 RegistryView view, std::string_view value_name);

}  // namespace korvane::sys
