#pragma once
// UUIDs as the device link uses them: a Korvane reports the version-5 UUID of its MAC as its
// USB serial number.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/client/wire.hpp"

namespace korvane::client {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // The standard text forms, digits in either case: 32 hexadecimal digits, the hyphenated
    // 8-4-4-4-12 form, the same in braces, or with the prefix urn:uuid:.
    static std::optional<Uuid> parse(std::string_view text);
    // Hyphenated, lower case, 36 characters.
    std::string text() const;

    bool operator==(const Uuid&) const = default;
};

// The name-based (SHA-1, version 5) UUID of the six MAC bytes in the namespace of Korvane
// devices: what a Korvane running its firmware reports as its USB serial number.
Uuid device_uuid(const MacAddress& mac);

}  // namespace korvane::client

template <>
struct fmt::formatter<korvane::client::Uuid> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::Uuid& u, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(u.text(), ctx);
    }
};
