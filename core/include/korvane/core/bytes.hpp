#pragma once
// Byte helpers every layer uses: hexadecimal text and little-endian numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bytes {

// Two lower-case hexadecimal digits per byte.
inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of two digits each, either case; none for an odd length or any other character.
inline std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// Little-endian numbers: read at `at` (the caller has checked the length), or as bytes.
constexpr std::uint16_t le16_at(std::span<const std::uint8_t> b, std::size_t at = 0) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
constexpr std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at = 0) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}
constexpr std::array<std::uint8_t, 2> le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
constexpr std::array<std::uint8_t, 4> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
inline void append_le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    auto b = le16(v);
    out.insert(out.end(), b.begin(), b.end());
}
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    auto b = le32(v);
    out.insert(out.end(), b.begin(), b.end());
}

}  // namespace korvane::bytes
