/*
 * Checks the conversions between UTF-16 and UTF-8 in both directions with tables of inputs and
 * expected results. Malformed input makes the strict decoder return nothing, while the lossy one
 * and the UTF-8 reader put U+FFFD in its place and go on.
 */
#include "korvane/sys/text.hpp"

#include <gtest/gtest.h>

namespace sys = korvane::sys;

TEST(Utf16, StrictAndLossyDecoding) {
    const struct {
        std::u16string in;
        std::optional<std::string> strict;
        std::string lossy;
    } cases[] = {
        {u"", "", ""},
        {u"1.2.0", "1.2.0", "1.2.0"},
        {u"K\u00f6rvane \u20ac", "K\xc3\xb6rvane \xe2\x82\xac", "K\xc3\xb6rvane \xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD83D)), std::nullopt, "\xef\xbf\xbd"},
        {std::u16string{u'a', char16_t(0xDE00), u'b'}, std::nullopt,
         "a\xef\xbf\xbd"
         "b"},
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, std::nullopt,
         "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    // Each unpaired surrogate costs one replacement, EF BF BD in UTF-8; a pair in the wrong order
    // therefore gives two.
    for (const auto& c : cases) {
        EXPECT_EQ(sys::utf16_to_utf8(c.in), c.strict);
        EXPECT_EQ(sys::utf16_to_utf8_lossy(c.in), c.lossy);
    }
}

TEST(Utf8, EncodingAndInvalidBytes) {
    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"abc", u"abc"},
        {"\xc3\xb6", u"\u00f6"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"a\xff"
         "b",
         u"a\uFFFDb"},
        {"\xc0\xaf", u"\uFFFD\uFFFD"},            // an overlong form
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xe2\x82", u"\uFFFD\uFFFD"},            // cut short
    };
    // Bad bytes are replaced one by one: the three bytes ED A0 80 give three U+FFFD, not one.
    for (const auto& c : cases) EXPECT_EQ(sys::utf8_to_utf16(c.in), c.out) << c.in;
}
