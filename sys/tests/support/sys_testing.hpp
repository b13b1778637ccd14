#pragma once
// Small helpers the tests of the system services share: a registry string as it is stored, a
// text as bytes, and the whole of a held file.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/sys/files.hpp"

namespace korvane::testing {

// The text as UTF-16LE with `terminators` NUL units after it, as the registry stores strings.
inline std::vector<std::uint8_t> utf16z(std::u16string_view text, std::size_t terminators = 1) {
    std::vector<std::uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    for (std::size_t i = 0; i < terminators; ++i) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

inline std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the file from where it is to its end, a few bytes at a time.
inline std::string read_all(sys::HeldFile& file) {
    std::string out;
    std::uint8_t buffer[7];
    for (;;) {
        auto n = file.read(buffer);
        EXPECT_TRUE(n.has_value());
        if (!n || *n == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer), *n);
    }
}

}  // namespace korvane::testing
