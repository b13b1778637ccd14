#include "toml_screen.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace korvane::releases::detail {

namespace {

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_bare_key_char(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// The characters a value that is no string, array or inline table is made of.
bool is_scalar_char(int c) {
    return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

// The length of the UTF-8 sequence that `lead` begins (the text is valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

char32_t decode(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = sequence_length(lead);
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length && i < bytes.size(); ++i) {
        c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    }
    return c;
}

// digit ( "_"? digit )*, with `digit` one of the base's digits; false when none is there.
bool digits(std::string_view& s, bool (*digit)(int)) {
    if (s.empty() || !digit(static_cast<unsigned char>(s[0]))) return false;
    s.remove_prefix(1);
    while (!s.empty()) {
        if (s[0] == '_' && s.size() > 1 && digit(static_cast<unsigned char>(s[1]))) {
            s.remove_prefix(2);
        } else if (digit(static_cast<unsigned char>(s[0]))) {
            s.remove_prefix(1);
        } else {
            break;
        }
    }
    return true;
}

bool exact_digits(std::string_view& s, std::size_t count) {
    if (s.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_digit(static_cast<unsigned char>(s[i]))) return false;
    }
    s.remove_prefix(count);
    return true;
}

bool take(std::string_view& s, char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
}

bool is_octal(int c) {
    return c >= '0' && c <= '7';
}
bool is_binary(int c) {
    return c == '0' || c == '1';
}
bool is_decimal(int c) {
    return is_digit(c);
}
bool is_hexadecimal(int c) {
    return is_hex(c);
}

// HH:MM, then :SS and a fraction (seconds may be left out in TOML 1.1).
bool time_of_day(std::string_view& s) {
    if (!exact_digits(s, 2) || !take(s, ':') || !exact_digits(s, 2)) return false;
    if (!take(s, ':')) return true;
    if (!exact_digits(s, 2)) return false;
    if (take(s, '.') && !digits(s, is_decimal)) return false;
    return true;
}

// A date, a time, a local or an offset date-time.
bool date_time(std::string_view s) {
    if (s.size() > 2 && s[2] == ':') return time_of_day(s) && s.empty();
    if (!exact_digits(s, 4) || !take(s, '-') || !exact_digits(s, 2) || !take(s, '-') ||
        !exact_digits(s, 2)) {
        return false;
    }
    if (s.empty()) return true;
    if (!take(s, 'T') && !take(s, 't') && !take(s, ' ')) return false;
    if (!time_of_day(s)) return false;
    if (s.empty() || take(s, 'Z') || take(s, 'z')) return s.empty();
    if (!take(s, '+') && !take(s, '-')) return false;
    return exact_digits(s, 2) && take(s, ':') && exact_digits(s, 2) && s.empty();
}

// An integer or a float as TOML writes them.
bool number(std::string_view s) {
    for (std::string_view special : {"inf", "nan"}) {
        if (s == special ||
            (s.size() == 4 && (s[0] == '+' || s[0] == '-') && s.substr(1) == special))
            return true;
    }
    const bool signed_ = take(s, '+') || take(s, '-');
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        if (signed_) return false;
        const char base = s[1];
        s.remove_prefix(2);
        bool (*digit)(int) = base == 'x' ? is_hexadecimal : base == 'o' ? is_octal : is_binary;
        return digits(s, digit) && s.empty();
    }
    if (take(s, '0')) {
        if (!s.empty() && (is_digit(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    } else if (!digits(s, is_decimal)) {
        return false;
    }
    if (take(s, '.') && !digits(s, is_decimal)) return false;
    if (take(s, 'e') || take(s, 'E')) {
        if (!take(s, '+')) (void)take(s, '-');
        if (!digits(s, is_decimal)) return false;
    }
    return s.empty();
}

class Screen {
  public:
    explicit Screen(std::string_view text) : text_(text) {}

    std::expected<std::string, std::string> run() {
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = line_start_ = 3;
        while (!at_end()) {
            skip_blanks();
            if (newline()) continue;
            if (!comment() && !at_end()) {
                const bool done = peek() == '[' ? header() : key_value(header_depth_);
                if (!done) return std::unexpected(error_);
                skip_blanks();
                (void)comment();
            }
            if (!at_end() && !newline()) {
                fail("expected the end of the line");
                return std::unexpected(error_);
            }
        }
        if (edits_.empty()) return std::string(text_);
        std::string out;
        std::size_t from = 0;
        for (const Edit& e : edits_) {
            out.append(text_.substr(from, e.at - from));
            out += e.text;
            from = e.at + e.length;
        }
        out.append(text_.substr(from));
        return out;
    }

  private:
    struct Edit {
        std::size_t at;
        std::size_t length;
        std::string text;
    };

    bool at_end() const { return pos_ >= text_.size(); }
    int peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? static_cast<unsigned char>(text_[pos_ + ahead]) : -1;
    }
    bool starts(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

    bool fail(std::string_view what) {
        std::size_t column = 1;
        for (std::size_t i = line_start_; i < pos_ && i < text_.size(); ++i) {
            if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
        }
        error_ = fmt::format("{} at line {} column {}", what, line_, column);
        return false;
    }

    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t') ++pos_;
    }

    bool newline() {
        if (peek() == '\n') {
            ++pos_;
        } else if (peek() == '\r' && peek(1) == '\n') {
            pos_ += 2;
        } else {
            return false;
        }
        ++line_;
        line_start_ = pos_;
        return true;
    }

    // A comment runs to the line's end; the parser checks its characters.
    bool comment() {
        if (peek() != '#') return false;
        while (!at_end() && peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) ++pos_;
        return true;
    }

    // Blanks, line ends and comments, as arrays and (in TOML 1.1) inline tables allow.
    void skip_space() {
        for (;;) {
            skip_blanks();
            if (!newline() && !comment()) return;
        }
    }

    bool deeper_than_allowed(std::size_t depth) {
        if (depth <= kMaxTomlDepth) return false;
        fail(fmt::format("nested deeper than {} levels", kMaxTomlDepth));
        return true;
    }

    // [key] or [[key]].
    bool header() {
        const bool array = peek(1) == '[';
        pos_ += array ? 2 : 1;
        skip_blanks();
        std::size_t parts = 0;
        if (!key(parts)) return false;
        skip_blanks();
        if (array ? !starts("]]") : peek() != ']') {
            return fail(array ? "expected ']]'" : "expected ']'");
        }
        pos_ += array ? 2 : 1;
        header_depth_ = parts + (array ? 1 : 0);
        return !deeper_than_allowed(header_depth_);
    }

    // Simple keys joined by dots; `parts` counts them.
    bool key(std::size_t& parts) {
        for (;;) {
            if (!simple_key()) return false;
            ++parts;
            skip_blanks();
            if (peek() != '.') return true;
            ++pos_;
            skip_blanks();
        }
    }

    bool simple_key() {
        if (starts("\"\"\"") || starts("'''")) return fail("a multi-line string cannot be a key");
        if (peek() == '"' || peek() == '\'') return one_line_string(static_cast<char>(peek()));
        if (!is_bare_key_char(peek())) return fail("expected a key");
        while (is_bare_key_char(peek())) ++pos_;
        return true;
    }

    // key = value, at `depth` (the levels of the table the key is in).
    bool key_value(std::size_t depth) {
        std::size_t parts = 0;
        if (!key(parts)) return false;
        skip_blanks();
        if (peek() != '=') return fail("expected '='");
        ++pos_;
        skip_blanks();
        return value(depth + parts);
    }

    bool value(std::size_t depth) {
        if (deeper_than_allowed(depth)) return false;
        switch (peek()) {
            case '"':
            case '\'': {
                const char quote = static_cast<char>(peek());
                return starts(std::string(3, quote)) ? multi_line_string(quote)
                                                     : one_line_string(quote);
            }
            case '[':
                return array(depth);
            case '{':
                return inline_table(depth);
            default:
                return scalar();
        }
    }

    bool array(std::size_t depth) {
        ++pos_;
        for (;;) {
            skip_space();
            if (peek() == ']') break;
            if (!value(depth + 1)) return false;
            skip_space();
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != ']') {
                return fail("expected ',' or ']'");
            }
        }
        ++pos_;
        return true;
    }

    bool inline_table(std::size_t depth) {
        ++pos_;
        for (;;) {
            skip_space();
            if (peek() == '}') break;
            if (!key_value(depth)) return false;
            skip_space();
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != '}') {
                return fail("expected ',' or '}'");
            }
        }
        ++pos_;
        return true;
    }

    // A boolean, a number or a date-time; it ends where a value ends.
    bool scalar() {
        const std::size_t begin = pos_;
        while (is_scalar_char(peek())) ++pos_;
        // A date and a time may stand apart, with one blank between them.
        if (pos_ - begin == 10 && text_[begin + 4] == '-' && peek() == ' ' && is_digit(peek(1)) &&
            is_digit(peek(2)) && peek(3) == ':') {
            ++pos_;
            while (is_scalar_char(peek())) ++pos_;
        }
        const std::string_view token = text_.substr(begin, pos_ - begin);
        const int next = peek();
        const bool ends = next == -1 || next == ' ' || next == '\t' || next == '\n' ||
                          next == '\r' || next == ',' || next == ']' || next == '}' || next == '#';
        if (token.empty() || !ends) return fail("expected a value");
        if (token == "true" || token == "false" || number(token) || date_time(token)) return true;
        pos_ = begin;
        return fail("expected a value");
    }

    // Skips the UTF-8 sequence at the position (the text is valid UTF-8).
    void skip_character() { pos_ += sequence_length(static_cast<unsigned char>(text_[pos_])); }

    bool escape(bool multi_line) {
        ++pos_;  // the backslash
        const int c = peek();
        if (multi_line && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            skip_blanks();
            if (!newline()) return fail("a line-ending backslash must end its line");
            for (;;) {
                skip_blanks();
                if (!newline()) break;
            }
            // The parser cannot tell whether such a character is white space; its escape is
            // the same character.
            if (peek() >= 0x80) {
                const std::size_t length = sequence_length(static_cast<unsigned char>(text_[pos_]));
                const char32_t code = decode(text_.substr(pos_, length));
                edits_.push_back(Edit{pos_, length,
                                      code > 0xFFFF
                                          ? fmt::format("\\U{:08X}", std::uint32_t(code))
                                          : fmt::format("\\u{:04X}", std::uint32_t(code))});
                pos_ += length;
            }
            return true;
        }
        std::size_t hex = 0;
        switch (c) {
            case 'b':
            case 't':
            case 'n':
            case 'f':
            case 'r':
            case 'e':
            case '"':
            case '\\':
                ++pos_;
                return true;
            case 'x':
                hex = 2;
                break;
            case 'u':
                hex = 4;
                break;
            case 'U':
                hex = 8;
                break;
            default:
                return fail("invalid escape sequence");
        }
        ++pos_;
        for (std::size_t i = 0; i < hex; ++i, ++pos_) {
            if (!is_hex(peek())) return fail("invalid escape sequence");
        }
        return true;
    }

    // "..." (with escapes) or '...'.
    bool one_line_string(char quote) {
        ++pos_;
        for (;;) {
            const int c = peek();
            if (c == -1 || c == '\n' || c == '\r') return fail("unterminated string");
            if (c == quote) break;
            if (quote == '"' && c == '\\') {
                if (!escape(false)) return false;
            } else {
                skip_character();
            }
        }
        ++pos_;
        return true;
    }

    // After the opening quotes: the string's end is three quotes, with up to two more before
    // them belonging to the string.
    bool closing_quotes(char quote) {
        std::size_t count = 0;
        while (peek(count) == quote) ++count;
        if (count < 3) {
            pos_ += count;
            return false;
        }
        if (count > 5) {
            pos_ += 5;
            fail("too many quotes");
            return true;
        }
        pos_ += count;
        return true;
    }

    // """...""" (with escapes) or '''...'''.
    bool multi_line_string(char quote) {
        pos_ += 3;
        for (;;) {
            const int c = peek();
            if (c == -1) return fail("unterminated string");
            if (c == quote) {
                if (closing_quotes(quote)) return error_.empty();
            } else if (quote == '"' && c == '\\') {
                if (!escape(true)) return false;
            } else if (!newline()) {
                skip_character();
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::size_t header_depth_ = 0;
    std::vector<Edit> edits_;
    std::string error_;
};

}  // namespace

std::expected<std::string, std::string> screen_toml(std::string_view text) {
    return Screen(text).run();
}

}  // namespace korvane::releases::detail
