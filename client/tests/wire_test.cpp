// Wire values: versions, MAC addresses, short codes, bounded strings and the Wi-Fi text checks.

#include "korvane/client/wire.hpp"

#include <gtest/gtest.h>

using namespace korvane::client;

TEST(FirmwareVersion, ReadsEightLittleEndianBytes) {
    std::array<std::uint8_t, 8> a{0x02, 0x00, 0x05, 0x00, 0x0B, 0x00, 0x00, 0x00};
    EXPECT_EQ(FirmwareVersion::from_bytes(a).text(), "2.5.11");
    std::array<std::uint8_t, 8> b{0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(FirmwareVersion::from_bytes(b).text(), "1.0.4294967295");
}

TEST(MacAddress, ParsesHexDigitsAndSkipsSeparators) {
    const MacAddress expected{{0x02, 0x11, 0xAA, 0xBB, 0xCC, 0xDD}};
    for (std::string_view text :
         {"0211AABBCCDD", "02:11:aa:bb:cc:dd", "02-11-AA-BB-CC-DD", "0:211aabb:ccdd"}) {
        auto mac = MacAddress::parse(text);
        ASSERT_TRUE(mac) << text;
        EXPECT_EQ(*mac, expected) << text;
    }
    EXPECT_EQ((MacAddress{{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}}).text(), "0a:0b:0c:0d:0e:0f");
}

TEST(MacAddress, ReportsTheDigitCountOrTheFirstBadCharacter) {
    struct Case {
        std::string_view text;
        MacParseError error;
    };
    const Case cases[] = {
        {"02:11:aa:bb:cc", MacParseError::wrong_length(10)},
        {"02:11:aa:bb:cc:dd:ee", MacParseError::wrong_length(14)},
        {"", MacParseError::wrong_length(0)},
        {"02 11 aa bb cc dd", MacParseError::invalid_character(U' ')},
        {"0x0211aabbccdd", MacParseError::invalid_character(U'x')},
        {"02:11:\xC3\xA9", MacParseError::invalid_character(U'\u00E9')},  // a whole character
    };
    for (const auto& c : cases) {
        auto mac = MacAddress::parse(c.text);
        ASSERT_FALSE(mac) << c.text;
        EXPECT_EQ(mac.error(), c.error) << c.text;
    }
}

TEST(ShortCode, FoldsLowerCaseAndRefusesLettersOutsideTheAlphabet) {
    auto word = [](std::string_view s) {
        return std::uint32_t(std::uint8_t(s[0])) | (std::uint32_t(std::uint8_t(s[1])) << 8) |
               (std::uint32_t(std::uint8_t(s[2])) << 16) |
               (std::uint32_t(std::uint8_t(s[3])) << 24);
    };
    auto code = ShortCode::from_wire(word("k7m2"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->text(), "K7M2");
    EXPECT_EQ(fmt::format("[{:>6}]", *code), "[  K7M2]") << "the placeholder's width applies";
    for (std::string_view refused : {"K7O2", "K7o2", "IIII", "LLLL", "UUUU", "K7M\0"}) {
        EXPECT_FALSE(ShortCode::from_wire(word(std::string(refused.data(), 4)))) << refused;
    }
}

TEST(BoundedString, FitsUpToItsCapacityAndReadsBadFieldsAsAbsent) {
    auto fits = BoundedString<29>::make(std::string(29, 'n'));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->field().size(), 30u);
    EXPECT_EQ(fits->field()[0], 29);
    EXPECT_EQ(fits->as_str(), std::string(29, 'n'));
    EXPECT_FALSE(BoundedString<29>::make(std::string(30, 'n')));

    auto short_text = BoundedString<32>::make("Garage");
    ASSERT_TRUE(short_text);
    EXPECT_EQ(short_text->field()[7], 0) << "zero-filled after the text";

    auto read = [](std::initializer_list<std::uint8_t> head) {
        std::array<std::uint8_t, 33> field{};
        std::copy(head.begin(), head.end(), field.begin());
        return BoundedString<32>::from_field(field).as_str();
    };
    EXPECT_FALSE(read({0, 'a'})) << "empty reads as absent";
    EXPECT_FALSE(read({33, 'a'})) << "over the capacity";
    EXPECT_FALSE(read({2, 0xC3, 0x28})) << "not UTF-8";
    EXPECT_EQ(read({2, 0xC3, 0xA9, 'x'}), "\xC3\xA9") << "bytes after the length are ignored";
}

TEST(Validators, PrintableTestFirstThenLength) {
    EXPECT_EQ(validate_name(""), std::unexpected(NameError::empty()));
    EXPECT_EQ(validate_name(std::string(30, 'n')), std::unexpected(NameError::too_long(30)));
    EXPECT_EQ(validate_name("Caf\xC3\xA9"), std::unexpected(NameError::not_printable()));
    EXPECT_EQ(validate_name(std::string(30, '\x7F')), std::unexpected(NameError::not_printable()))
        << "too long and not printable: NotPrintable";
    EXPECT_TRUE(validate_name(" ~"));
    EXPECT_TRUE(validate_name(std::string(29, 'n')));

    EXPECT_EQ(validate_password("1234567"), std::unexpected(PasswordError::too_short(7)));
    EXPECT_EQ(validate_password(std::string(64, 'p')),
              std::unexpected(PasswordError::too_long(64)));
    EXPECT_EQ(validate_password("12345678\t"), std::unexpected(PasswordError::not_printable()));
    EXPECT_TRUE(validate_password("12345678"));
    EXPECT_TRUE(validate_password(std::string(63, 'p')));
    EXPECT_TRUE(validate_optional_password(""));
    EXPECT_EQ(validate_optional_password("1234567"), std::unexpected(PasswordError::too_short(7)));
}

TEST(Validators, TextsAndDebugForms) {
    EXPECT_EQ(NameError::empty().text(), "The name is empty");
    EXPECT_EQ(NameError::too_long(30).text(),
              "The name is 30 bytes, and a board's name is at most 29");
    EXPECT_EQ(NameError::not_printable().text(),
              "The name has a character that isn't printable ASCII");
    EXPECT_EQ(PasswordError::too_short(7).text(),
              "The password is 7 characters, and Wi-Fi needs at least 8");
    EXPECT_EQ(PasswordError::too_long(64).text(),
              "The password is 64 characters, and Wi-Fi takes at most 63");
    EXPECT_EQ(PasswordError::not_printable().text(),
              "The password has a character that isn't printable ASCII, as Wi-Fi needs");
    EXPECT_EQ(SsidError::empty().text(), "The network's name is empty");
    EXPECT_EQ(SsidError::too_long(33).text(),
              "The network's name is 33 bytes, and Wi-Fi takes at most 32");
    EXPECT_EQ(NameError::too_long(40).debug(), "TooLong(40)");
    EXPECT_EQ(PasswordError::not_printable().debug(), "NotPrintable");
    EXPECT_EQ(SsidError::empty().debug(), "Empty");
}
