/*
 * Reads JSON text into a tree of values and then turns that tree into typed results, placing
 * faults by line and column. parse and parse_prefix drive Parser, which moves one cursor over the
 * text; its helpers return false at the first fault and leave the details in error_. A Value
 * records where it began and ended, and Context uses those places for messages about a wrong type,
 * range or length. Record reads an object or array field by field: locate is called once per field
 * in record order, then finish reports the fault that lies earliest in the text.
 */
#include "korvane/core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

namespace korvane::json {

namespace {

// The parser's messages.
constexpr std::string_view kEofInList = "EOF while parsing a list";
constexpr std::string_view kEofInObject = "EOF while parsing an object";
constexpr std::string_view kEofInString = "EOF while parsing a string";
constexpr std::string_view kEofInValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Callers pass a code point up to 0x10FFFF that is no surrogate; nothing here checks it. U+00E9,
// for example, takes the two-byte form: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the code point at `i` of valid UTF-8 and moves `i` past it.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // fail the comparisons below.
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b = byte(i);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // The lead byte alone decides the length and the bytes after it are not checked, so text cut
    // off in the middle of a character would be read past its end.
    std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2,
    // 3 and 4. For E2 80 A6 that leaves 2, then (2 << 6) | 0 = 0x80, then (0x80 << 6) | 0x26 =
    // 0x2026.
    std::uint32_t cp = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    i += length;
    return cp;
}

// Code points that quoted text in a message shows as an escape rather than as themselves:
// controls, separators other than the space, format characters, private use, noncharacters and
// the common combining marks.
bool shown_escaped(std::uint32_t cp) {
    struct Range {
        std::uint32_t first;
        std::uint32_t last;
    };
    // Must stay sorted by `first` and without overlaps, because the binary search below looks at a
    // single range.
    static constexpr std::array kRanges{
        Range{0x0000, 0x001F},   Range{0x007F, 0x00A0},    Range{0x00AD, 0x00AD},
        Range{0x0300, 0x036F},   Range{0x0483, 0x0489},    Range{0x0600, 0x0605},
        Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},    Range{0x070F, 0x070F},
        Range{0x1680, 0x1680},   Range{0x180E, 0x180E},    Range{0x1AB0, 0x1AFF},
        Range{0x1DC0, 0x1DFF},   Range{0x2000, 0x200F},    Range{0x2028, 0x202F},
        Range{0x205F, 0x2064},   Range{0x2066, 0x206F},    Range{0x20D0, 0x20FF},
        Range{0x3000, 0x3000},   Range{0xE000, 0xF8FF},    Range{0xFDD0, 0xFDEF},
        Range{0xFE00, 0xFE0F},   Range{0xFE20, 0xFE2F},    Range{0xFEFF, 0xFEFF},
        Range{0xFFF9, 0xFFFB},   Range{0xE0001, 0xE0001},  Range{0xE0020, 0xE007F},
        Range{0xE0100, 0xE01EF}, Range{0xF0000, 0x10FFFF},
    };
    // The mask drops the plane and the lowest bit, so 0x1FFFF becomes 0xFFFE and matches.
    if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
    // Finds the first range that starts after `cp`; the one before it is then the only range that
    // can hold `cp`. For 0x0301 the search stops at 0x0483, and the range before, 0x0300 to
    // 0x036F, matches. For 0x41 the range before ends at 0x1F, so the letter shows as itself.
    auto it = std::upper_bound(kRanges.begin(), kRanges.end(), cp,
                               [](std::uint32_t c, const Range& r) { return c < r.first; });
    return it != kRanges.begin() && cp <= std::prev(it)->last;
}

// How many characters of a string a message shows between its quotes at most: an escape counts
// as long as it is written. A longer string is cut after its last whole character that fits, and
// "…" after the closing quote says so, so that no value makes a message longer than a line or two.
constexpr std::size_t kQuotedLimit = 64;

// A string in double quotes with quote, backslash, tab, line feed, carriage return and NUL
// escaped by name and the other code points that do not show well as \u{hex}; at most
// kQuotedLimit characters of it.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    std::size_t shown = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        std::uint32_t cp = next_code_point(s, i);
        std::string escape;
        switch (cp) {
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            case '\t':
                escape = "\\t";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\r':
                escape = "\\r";
                break;
            case 0:
                escape = "\\0";
                break;
            default:
                if (shown_escaped(cp)) escape = fmt::format("\\u{{{:x}}}", cp);
        }
        const std::size_t width = escape.empty() ? 1 : escape.size();
        // Tested before anything is appended, so an escape is shown whole or not at all: with 60
        // characters shown, an escape of 8 ends the text. A string of exactly 64 plain characters
        // gets no "…", as the test runs only when another character follows.
        if (shown + width > kQuotedLimit) {
            out += "\"\xE2\x80\xA6";  // …
            return out;
        }
        shown += width;
        if (escape.empty()) {
            out.append(s.substr(start, i - start));
        } else {
            out += escape;
        }
    }
    out += '"';
    return out;
}

// The shortest text that reads back as `value`: plain decimals with at least one fraction digit
// ("2.0", "0.001234", "12340000000.0") while they stay within 16 significant places, otherwise
// exponent form without a plus sign ("1e20", "1.5e-7").
std::string float_text(double value) {
    // Expects a finite value, since the split below needs the 'e' that infinity and NaN lack. The
    // shortest scientific form of a double is far shorter than 64 characters, so `ec` is not
    // looked at.
    std::array<char, 64> buf{};
    auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    // Leaves the bare digits: "1.234e-03" becomes "1234" with exponent -3.
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // std::from_chars takes a minus sign but no plus sign.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // The sign was written already, so negative zero comes out as "-0.0".
    if (digits == "0") return out + "0.0";

    // value = digits * 10^k; the integer part has `kk` digits.
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;
    const int k = kk - length;
    // The digits end at or before the decimal point and are filled up with zeros. 1.234e+10 has 4
    // digits and kk = 11, so k = 7 zeros follow: "12340000000.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls among the digits: 1.25e+01 has kk = 2, which gives "12.5".
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Below one, -kk zeros stand between the point and the digits: 1.234e-03 has kk = -2 and
        // gives "0.001234". The last case here is kk = -4, so 0.00001 is still plain while
        // 0.000001 becomes "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Too large or too small for plain decimals. A single digit gets no point: 1e20 has kk =
        // 21 and is written "1e20", since kk - 1 is the original exponent.
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

}  // namespace

std::string Error::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(Value&& other) noexcept
    : data_(std::move(other.data_)), begin_(other.begin_), end_(other.end_) {}

Value& Value::operator=(Value&& other) noexcept {
    // Without this test a value assigned to itself would move its content into `old` and lose it.
    if (this != &other) {
        // The old content is released by `old`'s destructor, which does not recurse.
        Value old(std::move(*this));
        // `other` may be a child of this value. The vector moved into `old` keeps its storage, so
        // the child is still alive here and goes only when `old` is destroyed at the end of the
        // block.
        data_ = std::move(other.data_);
        begin_ = other.begin_;
        end_ = other.end_;
    }
    return *this;
}

// Letting the vectors destroy their children would nest one destructor call per level, and a deep
// tree could use up the stack. The loop below keeps the open work in `pending` instead.
Value::~Value() {
    // Scalars and empty containers leave without building a vector. The nodes emptied in the loop
    // below also leave here when they are destroyed, which is what stops the recursion.
    if (elements().empty() && members().empty()) return;
    // Flatten the tree below this value so that each node is destroyed without children.
    std::vector<Value> pending;
    take_children(pending);
    while (!pending.empty()) {
        // Moved out before the pop, because take_children adds to `pending` and may reallocate it.
        // For [[1],[2,[3]]] the pending values are first [1] and [2,[3]]; taking the latter adds
        // [3] and destroys the 2.
        Value node = std::move(pending.back());
        pending.pop_back();
        node.take_children(pending);
    }
}

// Moves the nested containers into `into` and drops everything else. Afterwards this value has no
// children, which the destructor relies on.
void Value::take_children(std::vector<Value>& into) noexcept {
    if (auto* array = std::get_if<std::vector<Value>>(&data_)) {
        for (Value& v : *array) {
            // Scalars have nothing below them, so they can stay and be destroyed by clear().
            if (v.type() == Type::Array || v.type() == Type::Object) into.push_back(std::move(v));
        }
        array->clear();
    } else if (auto* object = std::get_if<std::vector<Member>>(&data_)) {
        for (Member& m : *object) {
            if (m.value.type() == Type::Array || m.value.type() == Type::Object) {
                into.push_back(std::move(m.value));
            }
        }
        object->clear();
    }
}

// The case numbers follow the order of the alternatives in data_, so changing that order changes
// the answers here. Unsigned and signed integers are separate alternatives but share
// Type::Integer.
Type Value::type() const noexcept {
    switch (data_.index()) {
        case 0:
            return Type::Null;
        case 1:
            return Type::Boolean;
        case 2:
        case 3:
            return Type::Integer;
        case 4:
            return Type::Float;
        case 5:
            return Type::String;
        case 6:
            return Type::Array;
        default:
            return Type::Object;
    }
}

std::optional<bool> Value::as_bool() const noexcept {
    if (auto* b = std::get_if<bool>(&data_)) return *b;
    return std::nullopt;
}

// Enough for parsed values: the parser stores integers from zero up as unsigned and negative ones
// as signed, so a negative integer gives nothing here.
std::optional<std::uint64_t> Value::as_u64() const noexcept {
    if (auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
    return std::nullopt;
}

// Takes either integer form. An unsigned value fits up to 9223372036854775807; one more gives
// nothing instead of wrapping to a negative number.
std::optional<std::int64_t> Value::as_i64() const noexcept {
    if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&data_);
        u != nullptr &&
        *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

// Accepts integers too; those beyond 2^53 may be rounded to the nearest double.
std::optional<double> Value::as_f64() const noexcept {
    if (auto* d = std::get_if<double>(&data_)) return *d;
    if (auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
    if (auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
    return std::nullopt;
}

// The view points into this value's own string and ends with it, or with the next change to it.
std::optional<std::string_view> Value::as_string() const noexcept {
    if (auto* s = std::get_if<std::string>(&data_)) return std::string_view(*s);
    return std::nullopt;
}

// Anything but an array gives an empty span, so callers can loop or test for emptiness without
// asking for the type first.
std::span<const Value> Value::elements() const noexcept {
    if (auto* a = std::get_if<std::vector<Value>>(&data_)) return *a;
    return {};
}

std::span<const Member> Value::members() const noexcept {
    if (auto* o = std::get_if<std::vector<Member>>(&data_)) return *o;
    return {};
}

// A linear search that returns the first match. The parser keeps repeated keys as separate
// members, so later ones are reached only through members().
const Value* Value::find(std::string_view key) const noexcept {
    for (const Member& m : members()) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Type::Null:
            return "null";
        case Type::Boolean:
            return fmt::format("boolean `{}`", *value.as_bool());
        case Type::Integer:
            // The unsigned form is asked first because integers above the largest int64 have no
            // signed form; what is left for the next line is negative.
            if (auto u = value.as_u64()) return fmt::format("integer `{}`", *u);
            return fmt::format("integer `{}`", *value.as_i64());
        case Type::Float:
            return fmt::format("floating point `{}`", float_text(*value.as_f64()));
        case Type::String:
            return "string " + quoted(*value.as_string());
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Parser: one pass over the bytes with an explicit stack of open containers, so that no input
// can make it recurse.

namespace detail {

// The parse functions return false after storing a fault in error_, and nothing resumes after
// that. Used by calling value() once and, if it succeeds, rest(). Strings are copied into the
// tree, so the text has to outlive the parser but not the values.
class Parser {
  public:
    Parser(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

    // One value from the current place (after optional whitespace).
    std::expected<Value, Error> value() {
        Value out;
        if (!parse_value(out)) return std::unexpected(std::move(error_));
        return out;
    }

    // "trailing characters" when anything but whitespace follows.
    std::optional<Error> rest() {
        // Meant for after a successful value(), which leaves the cursor just behind the value. For
        // "1 x" the cursor stops at offset 2 and the fault is given column 3, that of the x.
        skip_whitespace();
        if (at_end()) return std::nullopt;
        return error_at(peek_index(), kTrailingCharacters);
    }

  private:
    // One array or object still open. For an object it holds a key and its places until the value
    // after the colon is complete, when they all go into one Member.
    struct Frame {
        Value container;
        std::string key;  // objects: the key whose value comes next
        Location key_begin;
        Location key_end;
        Location colon;
    };

    bool at_end() const { return pos_ == text_.size(); }
    // Reads without a bounds check, so at_end() has to be ruled out first.
    char peek() const { return text_[pos_]; }
    // The column is the number of bytes on this line before the cursor, not of characters. Taken
    // just after a token, it is therefore the column, counted from 1, of the token's last byte.
    Location here() const { return {pos_, line_, pos_ - line_start_}; }
    // Faults seen on the byte under the cursor name that byte's column.
    std::size_t peek_index() const { return std::min(text_.size(), pos_ + 1); }

    // Lines are counted only here. That is enough because a raw line feed inside a string is
    // refused as a control character, and no other token can hold one.
    void skip_whitespace() {
        while (!at_end()) {
            char c = peek();
            if (c == '\n') {
                ++line_;
                line_start_ = pos_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++pos_;
        }
    }

    Error error_at(std::size_t index, std::string_view message) const {
        std::string_view before = text_.substr(0, index);
        std::size_t line_start = before.rfind('\n');
        line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
        auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        return Error{std::string(message), lines + 1, index - line_start};
    }
    // Keeps the fault at `index` and returns false, to end the parse.
    bool fail_at(std::size_t index, std::string_view message) {
        error_ = error_at(index, message);
        return false;
    }
    // fail places the fault at the last byte consumed, fail_peek at the byte looked at but not yet
    // consumed. At the end of the text both give the same place.
    bool fail(std::string_view message) { return fail_at(pos_, message); }
    bool fail_peek(std::string_view message) { return fail_at(peek_index(), message); }

    // The outer loop reads the start of one value; the inner loop adds a complete value to its
    // container and closes what ends there. In [1,[]] the outer loop opens the array and reads 1,
    // the inner one adds it and takes the comma. The outer loop then opens and closes the empty
    // array, and the inner one adds that, sees the last bracket and finishes with an empty stack.
    bool parse_value(Value& out) {
        std::vector<Frame> stack;
        Value v;
        while (true) {
            // A value starts here.
            skip_whitespace();
            // Reached for empty text and also after a key's colon, so `{"a":` lacks a value, not
            // the end of an object.
            if (at_end()) return fail_peek(kEofInValue);
            v.begin_ = here();
            const char c = peek();
            if (c == '[' || c == '{') {
                // stack.size() + 1 is the depth the new container would have, and it must stay
                // below the limit: with a limit of 3, two nested arrays pass and the third is
                // refused. Scalars are not counted.
                if (stack.size() + 1 >= options_.depth_limit) return fail_peek(kRecursionLimit);
                ++pos_;
                stack.push_back(Frame{});
                // Taken after push_back, which may move the frames; the reference is not used past
                // the next push or pop.
                Frame& frame = stack.back();
                frame.container.begin_ = v.begin_;
                skip_whitespace();
                if (c == '[') {
                    // Set at once, even for an empty array, because the type of the container is
                    // what later tells an array's frame from an object's.
                    frame.container.data_ = std::vector<Value>{};
                    if (at_end()) return fail_peek(kEofInList);
                    if (peek() != ']') continue;  // the first element
                } else {
                    frame.container.data_ = std::vector<Member>{};
                    if (at_end()) return fail_peek(kEofInObject);
                    if (peek() == '"') {
                        if (!parse_key(frame)) return false;
                        continue;  // the first member's value
                    }
                    if (peek() != '}') return fail_peek(kKeyMustBeString);
                }
                // An empty container. The bracket is consumed before close(), which takes the
                // cursor as the container's end.
                ++pos_;
                v = close(stack);
            } else if (!parse_scalar(v)) {
                return false;
            }

            // `v` is complete: add it to the open container, and close what ends after it.
            while (true) {
                // The outermost value is done. What follows it is not looked at, so that
                // parse_prefix can accept a value with more text behind it.
                if (stack.empty()) {
                    out = std::move(v);
                    return true;
                }
                Frame& frame = stack.back();
                const bool is_array = frame.container.type() == Type::Array;
                if (is_array) {
                    std::get<std::vector<Value>>(frame.container.data_).push_back(std::move(v));
                } else {
                    std::get<std::vector<Member>>(frame.container.data_)
                        .push_back(Member{std::move(frame.key), frame.key_begin, frame.key_end,
                                          frame.colon, std::move(v)});
                }
                skip_whitespace();
                if (at_end()) return fail_peek(is_array ? kEofInList : kEofInObject);
                const char next = peek();
                if (next == ',') {
                    ++pos_;
                    skip_whitespace();
                    // After a comma the message speaks of a missing value, even in an object,
                    // where a key would come next.
                    if (at_end()) return fail_peek(kEofInValue);
                    // Tested ahead of the key check below, which would otherwise report `{"a":1,}`
                    // as a key that is not a string.
                    if (peek() == (is_array ? ']' : '}')) return fail_peek(kTrailingComma);
                    if (!is_array) {
                        if (peek() != '"') return fail_peek(kKeyMustBeString);
                        if (!parse_key(frame)) return false;
                    }
                    break;  // the next value
                }
                if (next != (is_array ? ']' : '}')) {
                    return fail_peek(is_array ? kExpectedListCommaOrEnd
                                              : kExpectedObjectCommaOrEnd);
                }
                ++pos_;
                // The closed container is now the complete value, and the inner loop goes round
                // again to add it to its parent. A run of brackets such as ]]] is unwound this
                // way.
                v = close(stack);
            }
        }
    }

    // Ends the innermost container just after its closing bracket.
    Value close(std::vector<Frame>& stack) {
        // The start was stored when the container was opened. Moved out before pop_back destroys
        // the frame, and `frame` references in the caller are invalid from then on.
        Value v = std::move(stack.back().container);
        v.end_ = here();
        stack.pop_back();
        return v;
    }

    // Starts on the opening quote and ends just past the colon, where the outer loop reads the
    // value.
    bool parse_key(Frame& frame) {
        frame.key_begin = here();
        // The key before this one was moved into its Member, which leaves the string's content
        // unspecified, and parse_string appends.
        frame.key.clear();
        if (!parse_string(frame.key)) return false;
        frame.key_end = here();
        skip_whitespace();
        if (at_end()) return fail_peek(kEofInObject);
        if (peek() != ':') return fail_peek(kExpectedColon);
        // Stored before stepping over the colon; duplicate_field later uses this place for its
        // message.
        frame.colon = here();
        ++pos_;
        return true;
    }

    // Sets the content and the end; the caller has set the start already.
    bool parse_scalar(Value& v) {
        switch (peek()) {
            case 'n':
                if (!parse_literal("null")) return false;
                v.data_ = std::monostate{};
                break;
            case 't':
                if (!parse_literal("true")) return false;
                v.data_ = true;
                break;
            case 'f':
                if (!parse_literal("false")) return false;
                v.data_ = false;
                break;
            case '"': {
                std::string s;
                if (!parse_string(s)) return false;
                v.data_ = std::move(s);
                break;
            }
            default:
                // Stray punctuation ends up here as well, such as the comma in `[,1]`.
                if (peek() != '-' && !is_digit(peek())) return fail_peek(kExpectedValue);
                if (!parse_number(v)) return false;
        }
        v.end_ = here();
        return true;
    }

    // The caller has matched the first letter, so it is skipped. What follows the word is left to
    // the caller: "nullx" reads as null and then fails on the x.
    bool parse_literal(std::string_view word) {
        ++pos_;
        for (char expected : word.substr(1)) {
            if (at_end()) return fail(kEofInValue);
            // Consumes the byte even when it is wrong, so that fail names its column: 4 for
            // "nul1".
            if (text_[pos_++] != expected) return fail(kExpectedIdent);
        }
        return true;
    }

    // Checks the number's form by hand while adding up its integer part. Only numbers that need a
    // double are read again from the text.
    bool parse_number(Value& v) {
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) {
            ++pos_;
            if (at_end()) return fail(kEofInValue);
        }
        const char first = text_[pos_++];
        std::uint64_t significand = 0;
        bool overflow = false;
        if (first == '0') {
            // A leading zero must stand alone, so "01" is refused at its second digit.
            if (!at_end() && is_digit(peek())) return fail_peek(kInvalidNumber);
        } else if (is_digit(first)) {
            significand = static_cast<std::uint64_t>(first - '0');
            while (!at_end() && is_digit(peek())) {
                auto digit = static_cast<std::uint64_t>(peek() - '0');
                // Asks whether the next step would exceed 18446744073709551615. With
                // 1844674407370955161 so far, a 5 gives the limit (max - 5) / 10 =
                // 1844674407370955161 and still fits; a 6 lowers it to 1844674407370955160 and
                // overflows.
                if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    overflow = true;
                }
                // May wrap after an overflow, which does not matter: the number is then read as a
                // double from its text. The loop goes on to find where the digits end.
                significand = significand * 10 + digit;
                ++pos_;
            }
        } else {
            return fail(kInvalidNumber);
        }

        // An integer too large for 64 bits becomes a double instead of a fault.
        bool is_float = overflow;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (at_end()) return fail_peek(kEofInValue);
            if (!is_digit(peek())) return fail_peek(kInvalidNumber);
            while (!at_end() && is_digit(peek())) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end()) return fail(kEofInValue);
            if (!is_digit(text_[pos_++])) return fail(kInvalidNumber);
            while (!at_end() && is_digit(peek())) ++pos_;
        }

        if (!is_float) {
            if (!negative) {
                v.data_ = significand;
            } else if (significand == 0) {
                v.data_ = -0.0;  // -0 has no integer form
            } else if (significand <= std::uint64_t{1} << 63) {
                // Negation in unsigned arithmetic, which also works for 2^63, where negating a
                // signed value would overflow: ~2^63 + 1 is 2^63 again, the bits of the smallest
                // int64.
                v.data_ = static_cast<std::int64_t>(~significand + 1);
            } else {
                // Below the smallest int64, as with -9223372036854775809, the number becomes a
                // double.
                is_float = true;
            }
        }
        // A separate test, not an else, because the block above can still turn an integer into a
        // double.
        if (is_float) {
            std::string_view token = text_.substr(start, pos_ - start);
            double d = 0;
            auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
            // std::from_chars reports too large and too small alike and leaves `d` unchanged.
            // 1e400 is therefore a fault, while 1e-400 becomes zero with its sign kept.
            if (ec == std::errc::result_out_of_range) {
                if (magnitude_above_one(token)) return fail(kNumberOutOfRange);
                d = negative ? -0.0 : 0.0;  // below the smallest double
            }
            v.data_ = d;
        }
        return true;
    }

    // Whether a well-formed number token that does not fit a double is too large (rather than
    // too small): its leading digit stands at a positive power of ten.
    static bool magnitude_above_one(std::string_view token) {
        if (token.front() == '-') token.remove_prefix(1);
        std::size_t mantissa_end = token.find_first_of("eE");
        std::string_view mantissa = token.substr(0, mantissa_end);
        std::size_t point = std::min(mantissa.find('.'), mantissa.size());
        // Skips zeros on both sides of the point to the leading digit. "123.4" has it at 0 with
        // the point at 3, so the scale is 3; "0.005" has it at 4 with the point at 1, so the scale
        // is -(4 - 1 - 1) = -2.
        std::size_t first_nonzero = mantissa.find_first_not_of("0.");
        // A mantissa of zeros is zero whatever its exponent, so it does not count as too large.
        if (first_nonzero == std::string_view::npos) return false;
        // The power of ten of the leading digit, plus one.
        long long scale = first_nonzero < point
                              ? static_cast<long long>(point - first_nonzero)
                              : -static_cast<long long>(first_nonzero - point - 1);
        if (mantissa_end != std::string_view::npos) {
            std::string_view exp = token.substr(mantissa_end + 1);
            bool exp_negative = exp.front() == '-';
            if (exp.front() == '+' || exp.front() == '-') exp.remove_prefix(1);
            long long e = 0;
            // The cap keeps an exponent of many digits from overflowing: ten times the cap plus a
            // digit still fits in long long.
            for (char c : exp) e = std::min<long long>(e * 10 + (c - '0'), 1'000'000'000'000);
            scale += exp_negative ? -e : e;
        }
        // Mantissa and exponent count together: "0.001e400" has scale -2 + 400 = 398 and is too
        // large, although its mantissa is below one.
        return scale > 0;
    }

    // Starts on the opening quote and ends past the closing one. Runs of plain bytes are copied
    // whole and escapes are decoded between them; `out` is appended to, not cleared.
    bool parse_string(std::string& out) {
        ++pos_;  // the opening quote
        bool valid = true;
        std::size_t segment = pos_;
        while (true) {
            while (!at_end()) {
                // As a signed char, a byte from 0x80 up would be negative and count as a control
                // character.
                auto c = static_cast<unsigned char>(peek());
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            if (at_end()) return fail(kEofInString);
            std::string_view raw = text_.substr(segment, pos_ - segment);
            // Checking run by run is enough: an escape begins with an ASCII backslash, so a
            // character split by one is invalid in either case.
            if (valid && !is_valid_utf8(raw)) valid = false;
            out.append(raw);
            const char c = text_[pos_++];
            if (c == '"') {
                // Bytes that are not UTF-8 are reported once the whole string was read.
                return valid || fail(kInvalidCodePoint);
            }
            // The scan stops at a quote, a backslash or a control character, so this is the last
            // of the three.
            if (c != '\\') return fail(kControlCharacter);
            if (!parse_escape(out)) return false;
            segment = pos_;
        }
    }

    // Called with the cursor just past the backslash; leaves it past the whole escape, both halves
    // included for a surrogate pair.
    bool parse_escape(std::string& out) {
        if (at_end()) return fail(kEofInString);
        switch (text_[pos_++]) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return fail(kInvalidEscape);
        }
        std::uint32_t unit = 0;
        if (!hex_escape(unit)) return false;
        // A trailing surrogate with no leading one before it.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kLoneSurrogate);
        if (unit < 0xD800 || unit > 0xDBFF) {
            append_utf8(out, unit);
            return true;
        }
        // A leading surrogate: its trailing half must follow as a second escape.
        for (char expected : {'\\', 'u'}) {
            if (at_end()) return fail(kEofInString);
            if (text_[pos_++] != expected) return fail(kEndOfHexEscape);
        }
        std::uint32_t trailing = 0;
        if (!hex_escape(trailing)) return false;
        if (trailing < 0xDC00 || trailing > 0xDFFF) return fail(kLoneSurrogate);
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
        return true;
    }

    // The four hexadecimal digits of a \u escape.
    bool hex_escape(std::uint32_t& unit) {
        // The cursor does not pass the end, so the subtraction cannot wrap. With fewer than four
        // bytes left the fault is the end of the text, whatever those bytes are.
        if (text_.size() - pos_ < 4) {
            pos_ = text_.size();
            return fail(kEofInString);
        }
        std::string_view digits = text_.substr(pos_, 4);
        // All four bytes are consumed before they are checked, so a bad digit is reported at the
        // column of the fourth.
        pos_ += 4;
        for (char c : digits) {
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return fail(kInvalidEscape);
            // Builds on what `unit` holds, so callers start it at zero.
            unit = unit * 16 + static_cast<std::uint32_t>(d);
        }
        return true;
    }

    std::string_view text_;
    ParseOptions options_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    // Offset of the first byte of the current line, from which here() gets its column.
    std::size_t line_start_ = 0;
    // Meaningful only after a parse function has returned false.
    Error error_;
};

}  // namespace detail

// Succeeds even when other text follows the value; that fault is handed over in the Prefix for the
// caller to judge.
std::expected<Prefix, Error> parse_prefix(std::string_view text, ParseOptions options) {
    detail::Parser parser(text, options);
    auto value = parser.value();
    if (!value) return std::unexpected(std::move(value.error()));
    return Prefix{std::move(*value), parser.rest()};
}

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
    auto prefix = parse_prefix(text, options);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    // Here text behind the value is a failure, and the value already read is dropped.
    if (prefix->trailing) return std::unexpected(std::move(*prefix->trailing));
    return std::move(prefix->value);
}

// ---------------------------------------------------------------------------------------------
// Typed reading

Error Context::at(Location location, std::string message) const {
    // A stop place, when set, replaces the location of every fault this context makes.
    const Location& l = stop_ ? *stop_ : location;
    return Error{std::move(message), l.line, l.column};
}

Error Context::invalid_type(const Value& found, std::string_view expected) const {
    const bool container = found.type() == Type::Array || found.type() == Type::Object;
    // A container is blamed at its opening bracket, a scalar just after its last byte.
    return at(container ? found.begin() : found.end(),
              fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error Context::invalid_value(const Value& found, std::string_view expected) const {
    return at(found.end(),
              fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

Error Context::invalid_length(std::size_t length, const Value& array,
                              std::string_view expected) const {
    return at(array.end(), fmt::format("invalid length {}, expected {}", length, expected));
}

Error Context::missing_field(const Value& object, std::string_view key) const {
    return at(object.end(), fmt::format("missing field `{}`", key));
}

Error Context::duplicate_field(const Member& second) const {
    return at(second.colon, fmt::format("duplicate field `{}`", second.key));
}

Error Context::error_after(const Value& value, std::string message) const {
    return at(value.end(), std::move(message));
}

Error Context::trailing_element(const Value& element) const {
    // A start's column counts the bytes before it, so one is added to name the element's first
    // byte: in [1,2] the 2 starts at column 3 and is reported at 4. The parser places its own
    // "trailing characters" the same way.
    Location l = element.begin();
    return at({l.offset + 1, l.line, l.column + 1}, std::string(kTrailingCharacters));
}

namespace detail {

// Converts nothing: 0, 1 or the string "true" is an invalid type.
std::expected<bool, Error> read_bool(const Value& value, Context context) {
    if (auto b = value.as_bool()) return *b;
    return std::unexpected(context.invalid_type(value, "a boolean"));
}

std::expected<std::string, Error> read_string(const Value& value, Context context) {
    if (auto s = value.as_string()) return std::string(*s);
    return std::unexpected(context.invalid_type(value, "a string"));
}

std::expected<double, Error> read_f64(const Value& value, Context context) {
    // Integers pass as well, through as_f64.
    if (auto d = value.as_f64()) return *d;
    return std::unexpected(context.invalid_type(value, "f64"));
}

// A number that is no integer, such as 1.0, is an invalid type; an integer outside min to max is
// an invalid value.
std::expected<std::int64_t, Error> read_signed(const Value& value, Context context,
                                               std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
    if (value.type() != Type::Integer)
        return std::unexpected(context.invalid_type(value, expected));
    auto i = value.as_i64();
    // `i` is empty for an unsigned integer above the largest int64, which is out of range for any
    // `max`.
    if (!i || *i < min || *i > max) return std::unexpected(context.invalid_value(value, expected));
    return *i;
}

std::expected<std::uint64_t, Error> read_unsigned(const Value& value, Context context,
                                                  std::uint64_t max, std::string_view expected) {
    if (value.type() != Type::Integer)
        return std::unexpected(context.invalid_type(value, expected));
    auto u = value.as_u64();
    // `u` is empty for a negative integer, so -1 is an invalid value, not an invalid type.
    if (!u || *u > max) return std::unexpected(context.invalid_value(value, expected));
    return *u;
}

}  // namespace detail

Record::Record(const Value& value, std::string expected, Context context, RecordForm form)
    : value_(value), expected_(std::move(expected)), context_(context) {
    if (value.type() == Type::Object) {
        shape_ = Shape::Object;
    } else if (value.type() == Type::Array && form == RecordForm::ObjectOrArray) {
        shape_ = Shape::Array;
    } else {
        shape_ = Shape::Wrong;
        // Recorded at the very start of the value, so no fault found further inside can take its
        // place.
        fail(value.begin().offset, context_.invalid_type(value, expected_));
    }
}

// Fields are read in record order, which may differ from their order in the text, so the smallest
// offset wins, not the first call. On a tie the earlier call stays: of several missing fields, all
// placed at the object's end, the first in record order is reported.
void Record::fail(std::size_t offset, Error error) {
    if (!first_fault_ || offset < first_fault_->first)
        first_fault_.emplace(offset, std::move(error));
}

const Value* Record::locate(std::string_view key, Presence presence) {
    // Counted on each call, whatever the shape. In an array the count is the field's position, so
    // the order of the calls decides which element a field gets, and finish() needs the total.
    const std::size_t index = fields_++;
    if (shape_ == Shape::Array) {
        auto elements = value_.elements();
        if (index < elements.size()) return &elements[index];
        // Remembers the first absent field that has no default; the fault waits for finish(), as
        // its message names the number of all fields.
        if (presence != Presence::Defaulted && !short_at_) short_at_ = index;
        return nullptr;
    }
    // The constructor has recorded the fault, so the missing field adds none.
    if (shape_ == Shape::Wrong) return nullptr;

    const Member* first = nullptr;
    for (const Member& m : value_.members()) {
        if (m.key != key) continue;
        if (first == nullptr) {
            first = &m;
        } else {
            // Ordered by where the second key starts, although the message points at its colon.
            // Further repeats lie later in the text and could not win, so the search stops.
            fail(m.key_begin.offset, context_.duplicate_field(m));
            break;
        }
    }
    // Returned even when the key is repeated, so that a fault in the first value, which comes
    // earlier, can still be the one reported.
    if (first != nullptr) return &first->value;
    // Missing fields come after every fault inside the object, in record order.
    if (presence == Presence::Required)
        fail(value_.end().offset, context_.missing_field(value_, key));
    return nullptr;
}

// Belongs after the last locate(): before that, fields_ is too small and an array would seem to
// have extra elements.
std::expected<void, Error> Record::finish() {
    if (shape_ == Shape::Array) {
        auto elements = value_.elements();
        auto count = [](std::size_t n) {
            return fmt::format("{} element{}", n, n == 1 ? "" : "s");
        };
        // Three required fields read from [1] leave short_at_ at 1, which gives "invalid length 1"
        // and "with 3 elements".
        if (short_at_) {
            fail(value_.end().offset,
                 context_.invalid_length(*short_at_, value_,
                                         fmt::format("{} with {}", expected_, count(fields_))));
        } else if (elements.size() > fields_) {
            // The first element that no field took. A collected context reports the whole length
            // of the array, any other one stops at this element.
            const Value& extra = elements[fields_];
            fail(extra.begin().offset,
                 context_.is_collected()
                     ? context_.invalid_length(elements.size(), value_,
                                               fmt::format("{} in sequence", count(fields_)))
                     : context_.trailing_element(extra));
        }
    }
    if (first_fault_) return std::unexpected(first_fault_->second);
    return {};
}

}  // namespace korvane::json
