// Hexadecimal text and little-endian numbers, against bytes written out by hand.

#include "korvane/core/bytes.hpp"

#include <gtest/gtest.h>

namespace bytes = korvane::bytes;
using Bytes = std::vector<std::uint8_t>;

// Each row of the table is checked in both directions, so a row added here has to be lower case,
// which is what hex writes.
TEST(Bytes, HexBothWays) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0a, 0xff, 0x7f, 0x80}, "0aff7f80"},
        {{0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}, "deadbeef0123456789"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes::hex(c.bytes), c.text);
        EXPECT_EQ(bytes::from_hex(c.text), c.bytes);
    }
    EXPECT_EQ(bytes::from_hex("DEADbeef"), (Bytes{0xde, 0xad, 0xbe, 0xef})) << "either case";
    // All but "abc" have an even length, so it is the characters that must be refused: number
    // parsers such as strtol would take the sign, the space and the 0x prefix.
    for (std::string_view bad : {"abc", "zz", "0g", "-1", " 0", "0x00"}) {
        EXPECT_FALSE(bytes::from_hex(bad).has_value()) << bad;
    }
}

TEST(Bytes, LittleEndianNumbers) {
    const Bytes b = {0x78, 0x56, 0x34, 0x12, 0xff, 0x80};
    EXPECT_EQ(bytes::le16_at(b), 0x5678);
    EXPECT_EQ(bytes::le16_at(b, 4), 0x80ff);
    EXPECT_EQ(bytes::le32_at(b), 0x12345678u);
    // Offsets count bytes: from 2 the bytes are 34 12 ff 80, the last four of the buffer, giving
    // 0x80ff1234.
    EXPECT_EQ(bytes::le32_at(b, 2), 0x80ff1234u);
    EXPECT_EQ(bytes::le16(0xA1B2), (std::array<std::uint8_t, 2>{0xB2, 0xA1}));
    EXPECT_EQ(bytes::le32(0xA1B2C3D4), (std::array<std::uint8_t, 4>{0xD4, 0xC3, 0xB2, 0xA1}));
    Bytes out;
    bytes::append_le16(out, 0x0102);
    bytes::append_le32(out, 0xFFFFFFFE);
    EXPECT_EQ(out, (Bytes{0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF}));
}
