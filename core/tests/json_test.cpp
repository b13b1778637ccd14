/*
 * Exercises a JSON library from raw text to typed records and back to written text. Most tests are
 * tables of input and expected text: a small function runs one library entry point and flattens
 * its outcome, value or error, into a string, and a shared loop compares that string with the
 * table. Parsing comes first, then the wording used for found values, then typed reads that
 * combine a parsed tree with a context saying where faults are reported, and finally the writer.
 * Error texts are compared whole, so wording, line and column are all part of what is pinned down.
 */
#include "korvane/core/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = korvane::json;
using namespace std::string_literals;

namespace {

// A compact picture of a tree: scalars as the messages describe them.
std::string dump(const json::Value& v) {
    // Recurses once per nesting level, so it suits only shallow trees; the test with 200000 levels
    // walks its tree in a loop instead.
    std::vector<std::string> parts;
    switch (v.type()) {
        case json::Type::Array:
            for (const json::Value& e : v.elements()) parts.push_back(dump(e));
            return fmt::format("[{}]", fmt::join(parts, ", "));
        case json::Type::Object:
            for (const json::Member& m : v.members()) {
                // Keys are written bare, without quotes or escapes, and repeated keys each get
                // their own entry. This lets a table show that duplicates survive parsing and in
                // which order.
                parts.push_back(fmt::format("{}: {}", m.key, dump(m.value)));
            }
            // In a fmt pattern a doubled brace is a literal one, so this is `{`, one placeholder,
            // `}`. An object without members gives `{}`.
            return fmt::format("{{{}}}", fmt::join(parts, ", "));
        default:
            return json::describe(v);
    }
}

// What parsing `text` gives: the tree's picture or the error's text.
std::string parsed(std::string_view text) {
    // Success and failure share one string type, so a single table can mix inputs that parse with
    // inputs that do not.
    auto v = json::parse(text);
    return v ? dump(*v) : v.error().text();
}

// The decoded text of a string.
std::string decoded(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return v.error().text();
    // The fallback text makes a value of another kind fail the comparison visibly. The result is a
    // std::string of its own because the tree it came from ends with this function.
    return std::string(v->as_string().value_or("(not a string)"));
}

// What messages say was found.
std::string described(std::string_view text) {
    // Unlike `dump`, this does not descend: an array or object is shown just as messages name it,
    // `sequence` or `map`.
    auto v = json::parse(text);
    return v ? json::describe(*v) : v.error().text();
}

// Both members are std::string and not C strings, so that rows can hold NUL bytes, such as
// `"a\0b"s`.
struct Case {
    std::string text;
    std::string expected;
};

// Checks `outcome` of every case's text.
void expect_all(std::string (*outcome)(std::string_view), const std::vector<Case>& cases) {
    // EXPECT_EQ does not stop the test, so one wrong row still lets the later rows run. The input
    // is cut to 80 bytes in the failure message because some rows are hundreds of thousands of
    // bytes long.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(c.text), c.expected) << "input: " << c.text.substr(0, 80);
    }
}

TEST(JsonParse, SyntaxErrorsNameTheFaultAndWhereReadingStopped) {
    // Columns count bytes, not characters: the two-byte overlong form puts the closing quote,
    // where the fault is reported, at column 4. A fault at a readable byte names that byte counted
    // from 1, so `[1 2]` fails at column 4, the `2`. At the end of input the column is the number
    // of bytes read on that line: 0 for empty text, and 1 for the lone blank after the newline in
    // the second row. A `\r\n` pair advances the line once.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark
        {"<html></html>", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1] [2]", "trailing characters at line 1 column 5"},
        {"{},", "trailing characters at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"trUe", "expected ident at line 1 column 3"},
        {"fals", "EOF while parsing a value at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"[1, 2e999999999999999999999]", "number out of range at line 1 column 27"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"("a\)", "EOF while parsing a string at line 1 column 3"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\uZZZZ")", "invalid escape at line 1 column 7"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 2"},
        // Bytes that are not UTF-8, reported after the string: a stray byte, an overlong form,
        // a surrogate, a code point above U+10FFFF, a cut sequence, and one in a key.
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
        {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
        {"\"\xFF\\q\"", "invalid escape at line 1 column 4"},  // met before the string ends
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"{\r\n\"a\":}", "expected value at line 2 column 5"},
    };
    expect_all(parsed, cases);
}

TEST(JsonParse, ValuesKeepTheirKindsAndMembersTheirOrder) {
    // Integers stay exact from INT64_MIN to UINT64_MAX; one step beyond either end turns into
    // floating point, with its rounding. `-0` is floating point as well, since an integer could
    // not keep the sign. A number too small for a double becomes `0.0`, whereas one too large is
    // an error. Repeated members are all kept in document order, even if their keys become equal
    // only after unescaping.
    const std::vector<Case> cases = {
        {"null", "null"},
        {" \t\r\ntrue \n", "boolean `true`"},
        {"false", "boolean `false`"},
        {"0", "integer `0`"},
        {"-42", "integer `-42`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"18446744073709551616", "floating point `1.8446744073709552e19`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
        {"-0", "floating point `-0.0`"},
        {"1.5", "floating point `1.5`"},
        {"1e2", "floating point `100.0`"},
        {"1E-2", "floating point `0.01`"},
        {"-1.25e+3", "floating point `-1250.0`"},
        {"1e-400", "floating point `0.0`"},
        {"123456789012345678901234567890", "floating point `1.2345678901234568e29`"},
        {R"("text")", R"(string "text")"},
        {"[]", "[]"},
        {"{}", "{}"},
        {R"([1, [true, {}], "x"])", R"([integer `1`, [boolean `true`, {}], string "x"])"},
        {R"({"b": 1, "a": {"c": null}, "b": 2})", "{b: integer `1`, a: {c: null}, b: integer `2`}"},
        {R"({"\u0061": 1, "a": 2})", "{a: integer `1`, a: integer `2`}"},
    };
    expect_all(parsed, cases);
}

TEST(JsonParse, StringsComeOutDecoded) {
    const std::vector<Case> cases = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},  // a surrogate pair becomes one code point
        {"\"\xF0\x9F\x98\x80 \xC3\xA9\"", "\xF0\x9F\x98\x80 \xC3\xA9"},
        {R"("a\u0000b")", "a\0b"s},
        {R"("")", ""},
    };
    expect_all(decoded, cases);
}

TEST(JsonParse, NumbersKeepExactIntegers) {
    auto v = json::parse("[18446744073709551615, -9223372036854775808, 7, 2.5]");
    ASSERT_TRUE(v);
    auto e = v->elements();
    // An integer is handed out only through accessors whose range holds it. UINT64_MAX exceeds
    // INT64_MAX, so `as_i64` gives nothing, and a negative number gives nothing through `as_u64`.
    EXPECT_EQ(e[0].as_u64(), UINT64_MAX);
    EXPECT_EQ(e[0].as_i64(), std::nullopt);
    EXPECT_EQ(e[1].as_i64(), INT64_MIN);
    EXPECT_EQ(e[1].as_u64(), std::nullopt);
    // A small integer is readable as signed and also as a double. The reverse does not hold: 2.5
    // below gives nothing when asked for as an unsigned integer.
    EXPECT_EQ(e[2].as_i64(), 7);
    EXPECT_EQ(e[2].as_f64(), 7.0);
    EXPECT_EQ(e[3].type(), json::Type::Float);
    EXPECT_EQ(e[3].as_u64(), std::nullopt);
    EXPECT_EQ(e[3].as_f64(), 2.5);
}

TEST(JsonParse, ValuesAndKeysKnowWhereTheyStand) {
    // The expected places are counted by hand from this text. The second line starts at offset 2,
    // so the key's opening quote is at offset 4, column 2. The third line starts at offset 18, so
    // the colon after `"list"` is at offset 26, column 8. Changing a single blank here shifts the
    // numbers below.
    const std::string text = "{\n  \"name\" : \"x\",\n  \"list\": [1, 2]\n}";
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    // A location is byte offset, line from 1, and column from 0, that is, the bytes before it on
    // its line. The extra parentheses keep the macro from splitting its arguments at the commas
    // inside the braces.
    EXPECT_EQ(v->begin(), (json::Location{0, 1, 0}));
    EXPECT_EQ(v->end(), (json::Location{36, 4, 1}));
    const json::Member& name = v->members()[0];
    EXPECT_EQ(name.key_begin, (json::Location{4, 2, 2}));
    // End places are exclusive: the key with its quotes covers offsets 4 to 9, so it ends at 10.
    // The blank before the colon belongs to neither, which is why the colon is recorded
    // separately, at 11.
    EXPECT_EQ(name.key_end, (json::Location{10, 2, 8}));
    EXPECT_EQ(name.colon, (json::Location{11, 2, 9}));
    EXPECT_EQ(name.value.begin(), (json::Location{13, 2, 11}));
    EXPECT_EQ(name.value.end(), (json::Location{16, 2, 14}));
    const json::Member& list = v->members()[1];
    EXPECT_EQ(list.colon, (json::Location{26, 3, 8}));
    EXPECT_EQ(list.value.begin(), (json::Location{28, 3, 10}));
    EXPECT_EQ(list.value.end(), (json::Location{34, 3, 16}));
    EXPECT_EQ(list.value.elements()[1].begin(), (json::Location{32, 3, 14}));
    // Compares addresses, so `find` must return the member's value inside the tree and not a copy.
    // An absent key gives a null pointer and not an error.
    EXPECT_EQ(v->find("list"), &list.value);
    EXPECT_EQ(v->find("other"), nullptr);
}

TEST(JsonParse, TheTextAfterAPrefixIsReportedApart) {
    // Here text after the first value does not fail the parse as it does with `json::parse`: the
    // value is delivered, and the fault is kept beside it in `trailing`.
    auto p = json::parse_prefix("[1] \n x");
    ASSERT_TRUE(p);
    EXPECT_EQ(dump(p->value), "[integer `1`]");
    ASSERT_TRUE(p->trailing);
    EXPECT_EQ(p->trailing->text(), "trailing characters at line 2 column 2");

    // Whitespace alone, including `\r` and tabs, does not count as trailing text, so `trailing` is
    // empty even though bytes follow the value.
    p = json::parse_prefix("[1] \r\n\t");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->trailing);
}

std::string repeat(std::string_view chunk, std::size_t n) {
    std::string s;
    // Reserves the full size at once, as the callers ask for up to 200000 copies. A count of zero
    // gives an empty string.
    s.reserve(chunk.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += chunk;
    return s;
}

TEST(JsonParse, DeepNestingIsRefusedAtTheLimit) {
    // The 128th open container is refused at its opening byte, whether arrays, objects or both are
    // nested. With `{"a":` of 5 bytes, 127 whole pieces take 635 bytes, so the fault is at column
    // 636. In the mixed row each 6-byte piece opens two levels; the 128th is the brace in piece
    // 64, at 63 * 6 + 2 = 380. The closed row shows that matching brackets do not help.
    const std::vector<Case> cases = {
        {repeat("[", 100000), "recursion limit exceeded at line 1 column 128"},
        {repeat(R"({"a":)", 100000), "recursion limit exceeded at line 1 column 636"},
        {repeat("[", 128) + repeat("]", 128), "recursion limit exceeded at line 1 column 128"},
        {repeat("[{\"k\":", 64), "recursion limit exceeded at line 1 column 380"},
    };
    expect_all(parsed, cases);
    // The deepest nesting accepted under the default limit. Together with the refused row of 128
    // it fixes the boundary from both sides.
    EXPECT_TRUE(json::parse(repeat("[", 127) + repeat("]", 127)));
}

TEST(JsonParse, WithoutADepthLimitDeepTreesParseAndGoAway) {
    const std::size_t depth = 200000;
    // Lifting the limit is explicit, through the options; the calls without options in the test
    // above are refused at 128 levels.
    const json::ParseOptions unlimited{.depth_limit = json::no_depth_limit};
    auto v = json::parse(repeat("[", depth) + repeat("]", depth), unlimited);
    ASSERT_TRUE(v) << v.error().text();
    std::size_t levels = 0;
    // Steps down through the first element until an empty array is met, using a loop so that the
    // test itself needs no stack per level. The innermost array is reached but not stepped out of,
    // so the count is one less than the depth: `[[]]` would give 1.
    for (const json::Value* at = &*v; !at->elements().empty(); at = &at->elements()[0]) ++levels;
    EXPECT_EQ(levels, depth - 1);

    // A deep tree of objects, so that both kinds of container are built at this depth. Assigning
    // it over the array tree makes the old 200000 levels be released in mid-test, where a
    // destructor recursing once per level could exhaust the stack.
    auto other = json::parse(repeat(R"({"a":)", depth) + "1" + repeat("}", depth), unlimited);
    ASSERT_TRUE(other);
    *v = std::move(*other);  // releases the old deep tree
    EXPECT_EQ(v->type(), json::Type::Object);

    // Only the depth check is lifted. Unclosed brackets are still reported at the last byte read,
    // and since each level is one byte, that column equals the depth.
    EXPECT_EQ(json::parse(repeat("[", depth), unlimited).error().text(),
              fmt::format("EOF while parsing a list at line 1 column {}", depth));
}

TEST(JsonDescribe, NamesWhatWasFoundTheWayMessagesDo) {
    const std::vector<Case> cases = {
        {"2.0", "floating point `2.0`"},
        {"123.456", "floating point `123.456`"},
        {"1e15", "floating point `1000000000000000.0`"},
        {"1e16", "floating point `1e16`"},
        {"0.0001", "floating point `0.0001`"},
        {"0.00001", "floating point `0.00001`"},
        {"0.000001", "floating point `1e-6`"},
        {"1.5e-7", "floating point `1.5e-7`"},
        {"-0.0", "floating point `-0.0`"},
        {"1.7976931348623157e308", "floating point `1.7976931348623157e308`"},
        {R"("tab\tq\"b\\")", R"(string "tab\tq\"b\\")"},
        {R"("\u0000\u001b\u007f\r\n")", R"(string "\0\u{1b}\u{7f}\r\n")"},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80'\"",
         "string \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80'\""},
        {R"("\u00a0\u200b\ufeff\u0301")", R"(string "\u{a0}\u{200b}\u{feff}\u{301}")"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    expect_all(described, cases);
}

// A message shows at most 64 characters of a string, an escape counting as long as it is
// written, cut after a whole character and marked by "…" after the closing quote.
TEST(JsonDescribe, ShowsAnExcerptOfALongString) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string e_acute = "\xC3\xA9";
    // Hides the namespace's function of the same name within this test.
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    // The limit applies to the text as shown, so `\n` counts as two. After 62 letters it fills the
    // excerpt to exactly 64 and nothing is cut; after 63 it would make 65, so the whole escape is
    // dropped and the ellipsis appears. For the two-byte letter, 64 characters are 128 bytes,
    // which shows that bytes are not what is counted.
    const std::vector<Case> cases = {
        {'"' + std::string(64, 'a') + '"', "string \"" + std::string(64, 'a') + '"'},
        {'"' + std::string(65, 'a') + '"', "string \"" + std::string(64, 'a') + '"' + ellipsis},
        // Ten escapes of six characters fit, the eleventh does not, and none is split.
        {'"' + repeat("\\u007f", 11) + '"', "string \"" + repeat("\\u{7f}", 10) + '"' + ellipsis},
        {'"' + std::string(63, 'a') + "\\n\"", "string \"" + std::string(63, 'a') + '"' + ellipsis},
        {'"' + std::string(62, 'a') + "\\n\"", "string \"" + std::string(62, 'a') + "\\n\""},
        // A character of several bytes counts once and is never cut.
        {'"' + repeat(e_acute, 70) + '"', "string \"" + repeat(e_acute, 64) + '"' + ellipsis},
    };
    expect_all(described, cases);
}

// ---------------------------------------------------------------------------------------------
// Typed reading

// What reading `text` as T gives: the value or the error's text.
template <typename T>
std::string read_as(std::string_view text) {
    // `read_document` parses the text and hands the root value and a context to the callable.
    // Syntax faults, type faults and trailing text therefore all come back through the one result
    // checked below.
    auto v = json::read_document(
        text, [](const json::Value& value, json::Context c) { return json::read<T>(value, c); });
    if (!v) return v.error().text();
    // Chosen at compile time, because each T needs its own way of printing and a branch must
    // compile only for the types it handles.
    if constexpr (std::is_same_v<T, std::optional<std::uint8_t>>) {
        // The first `*` unwraps the read result, the second the optional. A null that was read
        // successfully prints as `none`, which keeps it apart from an error text.
        return *v ? fmt::format("{}", **v) : "none";
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return fmt::format("{}", fmt::join(*v, ","));
    } else {
        return fmt::format("{}", *v);
    }
}

TEST(JsonRead, ScalarsCheckTypeAndRange) {
    // Each row carries its own instantiation of `read_as`, as the type read differs from row to
    // row; `Case` and `expect_all` allow just one function per table.
    struct ReadCase {
        std::string (*read)(std::string_view);
        std::string text;
        std::string expected;
    };
    // An integer outside the target's range is an `invalid value`; a value of another kind is an
    // `invalid type`. Kind follows the spelling: `2.0` and `1e2` are floating point and are
    // refused for integers although whole. This also explains the 64-bit rows: 9223372036854775808
    // still parses as an integer and is out of range for i64, but 18446744073709551616 has already
    // become floating point and so has the wrong type for u64. Scalars are reported at their end,
    // containers at their start.
    const std::vector<ReadCase> cases = {
        {read_as<std::uint8_t>, "255", "255"},
        {read_as<std::uint8_t>, "256",
         "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {read_as<std::uint8_t>, "-1",
         "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {read_as<std::uint8_t>, "2.0",
         "invalid type: floating point `2.0`, expected u8 at line 1 column 3"},
        {read_as<std::uint8_t>, "null", "invalid type: null, expected u8 at line 1 column 4"},
        {read_as<std::uint16_t>, "65535", "65535"},
        {read_as<std::uint16_t>, "65536",
         "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {read_as<std::uint32_t>, "4294967295", "4294967295"},
        {read_as<std::uint32_t>, "4294967296",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {read_as<std::uint32_t>, R"("2")",
         R"(invalid type: string "2", expected u32 at line 1 column 3)"},
        {read_as<std::uint32_t>, "1e2",
         "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
        {read_as<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
        {read_as<std::uint64_t>, "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {read_as<std::int8_t>, "-128", "-128"},
        {read_as<std::int8_t>, "128",
         "invalid value: integer `128`, expected i8 at line 1 column 3"},
        {read_as<std::int8_t>, "-129",
         "invalid value: integer `-129`, expected i8 at line 1 column 4"},
        {read_as<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
        {read_as<std::int64_t>, "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {read_as<double>, "3", "3"},
        {read_as<double>, R"("3")", R"(invalid type: string "3", expected f64 at line 1 column 3)"},
        {read_as<bool>, "false", "false"},
        {read_as<bool>, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {read_as<std::string>, R"("a")", "a"},
        {read_as<std::string>, "true",
         "invalid type: boolean `true`, expected a string at line 1 column 4"},
        {read_as<std::string>, " [1]",
         "invalid type: sequence, expected a string at line 1 column 1"},
        {read_as<std::string>, "\n{}", "invalid type: map, expected a string at line 2 column 0"},
        {read_as<std::optional<std::uint8_t>>, "null", "none"},
        {read_as<std::optional<std::uint8_t>>, "7", "7"},
        {read_as<std::vector<std::uint8_t>>, "[1, 2, 255]", "1,2,255"},
        {read_as<std::vector<std::uint8_t>>, "[1, 256, 2]",
         "invalid value: integer `256`, expected u8 at line 1 column 7"},
        {read_as<std::vector<std::uint8_t>>, R"("0aff")",
         R"(invalid type: string "0aff", expected a sequence at line 1 column 6)"},
        // A value that reads is still followed only by whitespace; one that does not is reported
        // first.
        {read_as<std::uint8_t>, "7 8", "trailing characters at line 1 column 3"},
        {read_as<std::uint8_t>, "700 8",
         "invalid value: integer `700`, expected u8 at line 1 column 3"},
        {read_as<std::uint8_t>, "[7", "EOF while parsing a list at line 1 column 2"},
    };
    for (const ReadCase& c : cases) {
        EXPECT_EQ(c.read(c.text), c.expected) << "input: " << c.text;
    }
}

struct Download {
    std::string href;
    std::string sha256;
};

// Has the signature shared by record readers, so it can be passed by name to `optional` and
// `required` for a nested field.
std::expected<Download, json::Error> read_download(const json::Value& v, json::Context c) {
    json::Record rec(v, "struct Download", c);
    // Designated initializers run in the order written. That order matters: in the array form of
    // the record the first field read takes the first element, so swapping these lines would swap
    // the two strings.
    Download d{.href = rec.required<std::string>("href"),
               .sha256 = rec.required<std::string>("sha256")};
    // The outcome is decided here: the caller gets the filled struct only if no read above met a
    // fault, and otherwise the error.
    return rec.finish(std::move(d));
}

struct Sample {
    std::string name;
    // This zero is only the struct's own starting value; a document without the key gets 1 from
    // `read_sample`.
    std::uint8_t level = 0;
    std::optional<std::string> note;
    std::optional<Download> file;
};

std::expected<Sample, json::Error> read_sample(const json::Value& v, json::Context c) {
    json::Record rec(v, "struct Sample", c);
    // The four ways of reading differ on absence and null. `required` refuses both here,
    // `defaulted` fills in 1 if the key is absent but refuses null, and `optional` takes either as
    // no value. The order of the calls sets the positions in the array form and the order in which
    // missing fields are reported.
    Sample s{.name = rec.required<std::string>("name"),
             .level = rec.defaulted<std::uint8_t>("level", 1),
             .note = rec.optional<std::string>("note"),
             .file = rec.optional("file", read_download)};
    return rec.finish(std::move(s));
}

std::string sample(std::string_view text) {
    auto s = json::read_document(text, read_sample);
    if (!s) return s.error().text();
    // Prints the four fields in record order with `-` for an absent one, so `a 1 - -` means the
    // default level, no note and no file. An actual note of `-` would look the same.
    return fmt::format("{} {} {} {}", s->name, s->level, s->note.value_or("-"),
                       s->file ? s->file->href + "/" + s->file->sha256 : "-");
}

TEST(JsonRecord, ReadsObjectsAndArraysOfFields) {
    // Object keys may come in any order, are matched by exact case, and are skipped if unknown,
    // even when repeated. In the array form position replaces the key, so a field without a value
    // has to be written as null.
    const std::vector<Case> cases = {
        {R"({"name":"a"})", "a 1 - -"},
        {R"({"name":"a","level":7,"note":null,"file":null})", "a 7 - -"},
        {R"({"file":{"sha256":"s","href":"h"},"note":"n","name":"a"})", "a 1 n h/s"},
        {R"({"x":1,"name":"a","x":{"y":[]},"Name":5})", "a 1 - -"},  // unknown keys, even twice
        {R"(["a",2,"n",["h","s"]])", "a 2 n h/s"},
        {R"(["a",2,null,null])", "a 2 - -"},
    };
    expect_all(sample, cases);
}

TEST(JsonRecord, FaultsHaveExactMessagesAndPlaces) {
    // Two rows on arrays need care. In `["a"]` the absent level takes its default, so the first
    // field that cannot be filled is the note at index 2, and the message says length 2, not 1. An
    // array that is too long is reported at the first extra element, counted from 1, and worded as
    // trailing characters. A repeated key is reported at the second colon, but an earlier fault in
    // the document goes first, as with the null level.
    const std::vector<Case> cases = {
        // Missing fields are looked for after the whole object: at its closing brace.
        {"{}", "missing field `name` at line 1 column 2"},
        {"{\n  \"level\": 2\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":"a","file":{"href":"h"}})", "missing field `sha256` at line 1 column 31"},
        // Wrong types: after a scalar, at the start of a container.
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
        {R"({"name":"a","level":1.0})",
         "invalid type: floating point `1.0`, expected u8 at line 1 column 23"},
        {R"({"name":"a","level":null})", "invalid type: null, expected u8 at line 1 column 24"},
        {R"({"name":"a","file":"h"})",
         R"(invalid type: string "h", expected struct Download at line 1 column 22)"},
        {R"("a")", R"(invalid type: string "a", expected struct Sample at line 1 column 3)"},
        // Out of range.
        {R"({"level":300})", "invalid value: integer `300`, expected u8 at line 1 column 12"},
        {R"({"name":"a","level":-1})",
         "invalid value: integer `-1`, expected u8 at line 1 column 22"},
        {"{\n  \"name\": \"a\",\n  \"level\": 256\n}",
         "invalid value: integer `256`, expected u8 at line 3 column 14"},
        // A named key given twice, also when equal only after unescaping: at the second colon.
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","\u006eame":"b"})", "duplicate field `name` at line 1 column 23"},
        {R"({"name" :"a","name" : "b"})", "duplicate field `name` at line 1 column 20"},
        {R"({"name":"a","level":null,"level":2})",
         "invalid type: null, expected u8 at line 1 column 24"},
        // The array form: too short, too long.
        {"[]", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
        {R"(["a"])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 5"},
        {R"(["a",1,null,null,5])", "trailing characters at line 1 column 18"},
        {R"({"name":"a","file":["h"]})",
         "invalid length 1, expected struct Download with 2 elements at line 1 column 24"},
        {R"({"name":"a","file":["h","s","t"]})", "trailing characters at line 1 column 29"},
        {R"([5,1,null,null,5])", "invalid type: integer `5`, expected a string at line 1 column 2"},
    };
    expect_all(sample, cases);
}

// A document of megabytes where a record belongs makes a message of a line: a string of DEL
// characters would otherwise come back six times its size.
TEST(JsonRecord, AHugeValueInTheWrongPlaceGivesAShortMessage) {
    // JSON lets DEL stand unescaped in a string, so the text parses and the fault is the type.
    // Each DEL is shown as six characters, so all of them would make a message of almost ten
    // million.
    const std::size_t size = 1'660'000;
    const std::string text = '"' + std::string(size, '\x7f') + '"';
    const std::string message = sample(text);
    std::string expected = "invalid type: string \"";
    // Ten escapes take 60 of the 64 characters allowed, and an eleventh would need 66.
    for (int i = 0; i < 10; ++i) expected += "\\u{7f}";
    // The column is the end of the string, which is its size plus the two quotes. The three
    // escaped bytes are the ellipsis that marks the cut.
    expected += fmt::format("\"\xE2\x80\xA6, expected struct Sample at line 1 column {}", size + 2);
    EXPECT_EQ(message, expected);
    EXPECT_LT(message.size(), 200u);
}

TEST(JsonRecord, TheFirstFaultInTheDocumentWins) {
    // `read_sample` asks for the name before the level, so these rows fail if faults are ranked by
    // the order of the calls. Rank goes by place in the document: in the first row the bad level
    // ends at column 12, well before the second `name`. A missing `href` at column 10, the end of
    // the nested object, likewise precedes the missing `name`, which is noticed only at the outer
    // closing brace.
    const std::vector<Case> cases = {
        // `level` is read after `name`, but stands before the repeated `name`.
        {R"({"level":"x","name":"a","name":"b"})",
         R"(invalid type: string "x", expected u8 at line 1 column 12)"},
        {R"({"name":"a","name":"b","level":"x"})", "duplicate field `name` at line 1 column 18"},
        // A fault inside a nested record before a fault of an earlier field.
        {R"({"file":{"href":1},"level":300})",
         "invalid type: integer `1`, expected a string at line 1 column 17"},
        // Any fault before a missing field; missing fields in record order.
        {R"({"file":{},"level":1})", "missing field `href` at line 1 column 10"},
        {R"({"file":{"href":"h","sha256":"s"},"level":"x"})",
         R"(invalid type: string "x", expected u8 at line 1 column 45)"},
        // The value is read in full before the text after it is looked at.
        {R"({"name":5} x)", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        {R"({"name":5} ])", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":5,})", "trailing comma at line 1 column 11"},  // syntax comes first
    };
    expect_all(sample, cases);
}

// The first step of reading a versioned document: only the version, 1 when absent; the
// document may also be an array whose first element is the version.
std::string schema(std::string_view text) {
    auto v = json::read_document(text, [](const json::Value& value, json::Context c) {
        json::Record rec(value, "struct Schema", c);
        // The record knows just this one field. Other keys of an object are skipped as unknown,
        // but in an array a second element is one too many and makes the read fail.
        auto version = rec.defaulted<std::uint32_t>("schemaVersion", 1);
        return rec.finish(version);
    });
    return v ? fmt::format("{}", *v) : v.error().text();
}

TEST(JsonRecord, AVersionProbeReadsAnyDocumentShape) {
    // The default stands in only for absence, in `{}` and `[]` alike. A null, a string or `2.0` is
    // a wrong type and does not fall back to 1, so a malformed version cannot pass for an old
    // document.
    const std::vector<Case> cases = {
        {"{}", "1"},
        {R"({"schemaVersion":0})", "0"},
        {R"({"other":[1,{"a":2}],"schemaVersion":4294967295,"x":null})", "4294967295"},
        {"[]", "1"},
        {"[4]", "4"},
        {"[0,1]", "trailing characters at line 1 column 4"},
        {"[null]", "invalid type: null, expected u32 at line 1 column 5"},
        {R"({"schemaVersion":null})", "invalid type: null, expected u32 at line 1 column 21"},
        {R"({"schemaVersion":"2"})",
         R"(invalid type: string "2", expected u32 at line 1 column 20)"},
        {R"({"schemaVersion":2.0})",
         "invalid type: floating point `2.0`, expected u32 at line 1 column 20"},
        {R"({"schemaVersion":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"schemaVersion":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {R"({"schemaVersion":1,"schemaVersion":1})",
         "duplicate field `schemaVersion` at line 1 column 34"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"schemaVersion":1} {})", "trailing characters at line 1 column 21"},
    };
    expect_all(schema, cases);
}

TEST(JsonRecord, AnObjectOnlyRecordRefusesArrays) {
    auto read = [](std::string_view text) {
        auto v = json::read_document(text, [](const json::Value& value, json::Context c) {
            // With this form an array is a wrong type from the start, where the default form would
            // take `["1.0"]` as the field list.
            json::Record rec(value, "struct Manifest", c, json::RecordForm::ObjectOnly);
            auto version = rec.required<std::string>("version");
            return rec.finish(version);
        });
        return v ? *v : v.error().text();
    };
    EXPECT_EQ(read(R"({"version":"1.0"})"), "1.0");
    // Column 0 is right for a container at the very start of the text, since containers are
    // reported where they begin. The number below is a scalar, so it is reported at its end, after
    // the blank and the digit.
    EXPECT_EQ(read(R"(["1.0"])"),
              "invalid type: sequence, expected struct Manifest at line 1 column 0");
    EXPECT_EQ(read(" 7"), "invalid type: integer `7`, expected struct Manifest at line 1 column 2");
}

// A record whose fields stand beside its parent's in the same object: the parent reads its own
// keys as usual, then the rest is converted as collected, every fault pointing at the end of the
// object.
struct Flat {
    std::string name;
    Download download;
    std::optional<std::vector<std::string>> tags;
};

std::string flat(std::string_view text) {
    auto v = json::read_document(text, [](const json::Value& value, json::Context c) {
        // Two records read the same object in turn. This one knows only `name`, so `download` and
        // `tags` are unknown keys to it and are skipped whatever they hold.
        json::Record own(value, "struct Flat", c, json::RecordForm::ObjectOnly);
        Flat f{.name = own.required<std::string>("name")};
        // Finishing before the second record starts is what lets the parent's faults win, even
        // over a bad `download` that stands earlier in the text.
        if (auto done = own.finish(); !done) {
            // The type is spelled out because both returns of the lambda must deduce the same one,
            // and a bare `std::unexpected` would not match what `finish` gives below.
            return std::expected<Flat, json::Error>(std::unexpected(done.error()));
        }
        // The collected context fixes one place, the end of the whole object, for faults found
        // from here on. `name` is now the unknown key and is skipped.
        json::Record rest(value, "struct Rest", json::Context::collected(value.end()),
                          json::RecordForm::ObjectOnly);
        f.download = rest.required("download", read_download);
        // The nested record must be given `tc`, the context passed in, for its faults to be
        // reported at the fixed place too. The single label becomes a vector of one string.
        f.tags = rest.optional("tags", [](const json::Value& tags, json::Context tc) {
            json::Record tag(tags, "struct Tag", tc);
            auto one = tag.required<std::string>("label");
            return tag.finish(std::vector<std::string>{one});
        });
        return rest.finish(std::move(f));
    });
    return v ? fmt::format("{} {}", v->name, v->download.href) : v.error().text();
}

TEST(JsonRecord, CollectedFieldsReportAtTheEndOfTheirObject) {
    // Collected faults share the column of the object's end: the wrong `download` is at 25, the
    // full length of its row, and not at the 5 itself. Array lengths are also worded differently
    // here: one element too many gives `invalid length 3, expected 2 elements in sequence`, where
    // a record read in place reports trailing characters.
    const std::vector<Case> cases = {
        {R"({"name":"n","download":{"href":"h","sha256":"s"}})", "n h"},
        // The parent's own keys report where they stand, and before the collected ones.
        {R"({"download":5,"name":7})",
         "invalid type: integer `7`, expected a string at line 1 column 22"},
        {R"({"download":5})", "missing field `name` at line 1 column 14"},
        {R"({"name":"n","download":5})",
         "invalid type: integer `5`, expected struct Download at line 1 column 25"},
        {R"({"name":"n","download":{"href":"h","href":"h","sha256":"s"}})",
         "duplicate field `href` at line 1 column 60"},
        {R"({"name":"n"})", "missing field `download` at line 1 column 12"},
        {R"({"name":"n","download":["h"]})",
         "invalid length 1, expected struct Download with 2 elements at line 1 column 29"},
        {R"({"name":"n","download":["h","s","x"]})",
         "invalid length 3, expected 2 elements in sequence at line 1 column 37"},
        {R"({"name":"n","download":["h","s"],"tags":["a","b"]})",
         "invalid length 2, expected 1 element in sequence at line 1 column 50"},
    };
    expect_all(flat, cases);
}

TEST(JsonRecord, DeeplyNestedUnknownKeysCanBeSkippedWhenTheLimitIsLifted) {
    const std::string deep = repeat("[", 5000) + repeat("]", 5000);
    const std::string text = R"({"theme":)" + deep + R"(,"name":"a"})";
    // An unknown key is still parsed, so its depth counts. The outer object is level 1 and its
    // text before the value takes 9 bytes; the 127th bracket opens level 128, at column 9 + 127 =
    // 136.
    EXPECT_EQ(sample(text), "recursion limit exceeded at line 1 column 136");
    // The options go through `read_document` to the parse. With the limit lifted, the record skips
    // the 5000 levels under the unknown key and reads the name after them.
    auto s = json::read_document(text, read_sample, {.depth_limit = json::no_depth_limit});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->name, "a");
}

TEST(JsonError, TextCarriesThePlaceWhenKnown) {
    const json::Error placed{"expected value", 3, 7};
    EXPECT_EQ(placed.text(), "expected value at line 3 column 7");
    // An error can be formatted directly with fmt, and this gives the same words as `text()`.
    EXPECT_EQ(fmt::format("[{}]", placed), "[expected value at line 3 column 7]");
    // An error built without a place prints its message alone, with no `at line` ending.
    EXPECT_EQ((json::Error{"missing field `x`"}).text(), "missing field `x`");
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(JsonWrite, StringsAreEscapedAndBadUtf8IsReplaced) {
    // Bytes that are not UTF-8 become U+FFFD. A sequence cut short gives one replacement for all
    // its bytes, while an encoded surrogate, an overlong form or a value above U+10FFFF gives one
    // per byte, hence four in the last row. The literal after `\xFF` is split because the `b`
    // would otherwise be read as another hex digit, and the NUL is appended to a std::string
    // because it would end a C string.
    const std::vector<Case> cases = {
        {"plain text", R"("plain text")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
        {"\x7F", "\"\x7F\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},            // two bytes kept
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // four bytes kept
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},                           // a byte that never starts a sequence
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},  // a truncated sequence: one U+FFFD
        {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // an overlong form
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
    };
    for (const Case& c : cases) {
        // Starting with a character already in place shows that `write_string` appends and leaves
        // earlier output alone.
        std::string out = "x";
        json::write_string(out, c.text);
        EXPECT_EQ(out, "x" + c.expected);
        // The input counts as valid exactly when no replacement was written. This comparison works
        // only while no row contains a genuine U+FFFD, which is valid UTF-8 and would be found in
        // the output as well.
        EXPECT_EQ(json::is_valid_utf8(c.text), out.find("\xEF\xBF\xBD") == std::string::npos)
            << c.expected;
        // What is written reads back as the text (or its repaired form).
        EXPECT_TRUE(json::parse(c.expected).has_value()) << c.expected;
    }
    EXPECT_EQ(decoded(R"("\b\f\n\r\t \u0001")"), "\b\f\n\r\t \x01");
}

TEST(JsonWrite, CompactNumbersAndNesting) {
    json::Writer w;
    w.begin_array();
    // The smallest 64-bit integer is built by subtraction because its digits alone, without the
    // minus sign, do not fit a signed 64-bit literal.
    w.value(std::int64_t{-9223372036854775807 - 1}).value(std::uint64_t{18446744073709551615u});
    // A whole double keeps its `.0`, so it reads back as floating point and not as an integer.
    // JSON has no spelling for infinity or NaN, and both are written as null.
    for (double d :
         {1.0, 1.5, -0.0, 1e300, -2.5e-10, std::numeric_limits<double>::infinity(), std::nan("")}) {
        w.value(d);
    }
    // `raw` puts ready-made JSON in as one value, without escaping it; the comma before it still
    // comes from the writer.
    w.begin_object().end_object().begin_array().end_array().raw(R"({"x":[1]})");
    w.begin_object().key("a").begin_object().key("b").begin_array().null().end_array();
    w.end_object().end_object().end_array();
    EXPECT_EQ(w.text(),
              "[-9223372036854775808,18446744073709551615,1.0,1.5,-0.0,1e+300,-2.5e-10,null,null,"
              R"({},[],{"x":[1]},{"a":{"b":[null]}}])");
    auto back = json::parse(w.text());
    ASSERT_TRUE(back.has_value());
    // Index 5 is the fourth double, after the two integers. Its written form `1e+300` must read
    // back as the same number.
    EXPECT_EQ(back->elements()[5].as_f64(), 1e300);
}

TEST(JsonWrite, IndentedDocumentsHaveOneMemberALine) {
    // The argument is the number of spaces for each level of nesting.
    json::Writer w(2);
    w.begin_object()
        .member("a", 1)
        .key("empty")
        .begin_object()
        .end_object()
        .key("list")
        .begin_array()
        .value("x")
        .begin_object()
        .member("k", true)
        .end_object()
        .begin_array()
        .end_array()
        .end_array()
        .key("none")
        .null()
        .end_object();
    // Empty containers stay closed on one line, even inside an indented list, and a colon is
    // followed by a blank, unlike in the compact form. The document ends at its closing brace with
    // no newline after it.
    EXPECT_EQ(w.take(),
              "{\n"
              "  \"a\": 1,\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    \"x\",\n"
              "    {\n"
              "      \"k\": true\n"
              "    },\n"
              "    []\n"
              "  ],\n"
              "  \"none\": null\n"
              "}");
}

}  // namespace
