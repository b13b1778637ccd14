// Writing JSON: strings with their escapes and the replacement of ill-formed UTF-8, numbers, and
// the separators and line layout of the writer.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "korvane/core/json.hpp"

namespace korvane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `s` (not empty), or, when it is
// ill-formed, the negated length of its maximal ill-formed part (at least 1).
int utf8_sequence(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    int need;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;  // the allowed range of the second byte
    if (lead < 0x80) return 1;
    // C0 and C1 could only begin overlong two-byte forms and 80 to BF are continuation bytes, so
    // they fall to the last branch together with F5 and above, each as an ill-formed part of one
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // After E0, a second byte below A0 would be an overlong form of a code point under U+0800.
        // After ED, one above 9F would encode a surrogate.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        // After F0, a second byte below 90 would be overlong, and after F4 one above 8F would pass
        // U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        // The i bytes before this position were accepted, so -i covers just those and leaves the
        // offending byte to be read again: E2 82 41 gives -2, and 41 is then an ordinary 'A'.
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
        if (b < lo || b > hi) return -i;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// A byte written as it is, without a look at what follows.
bool plain(unsigned char c) {
    // DEL (0x7F) passes as plain, since JSON demands escapes only below 0x20, for the quote and
    // for the backslash.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

void write_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
    }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const int n = utf8_sequence(text.substr(i));
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

// Alternates between copying a whole run of plain bytes and handling the one character or
// ill-formed part that ended the run. It does not fail on bad input.
void write_string(std::string& out, std::string_view text) {
    // A lower bound: the two quotes are counted, but escapes and replacements may still make the
    // string grow.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            write_escape(out, c);
            ++i;
            continue;
        }
        const int n = utf8_sequence(text.substr(i));
        if (n > 0) {
            out.append(text.data() + i, static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            out += kReplacement;
            // One replacement stands for the whole ill-formed part. As -n is at least 1, the loop
            // moves on with each pass.
            i += static_cast<std::size_t>(-n);
        }
    }
    out += '"';
}

// ---------------------------------------------------------------------------------------------

void Writer::new_line(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * indent_, ' ');
}

// Each open container has a flag in empty_, true until its first item. Keys pass through here too,
// so the comma goes before the key, and after_key_ makes the value that follows skip it. A second
// key in an object thus gives {"a":1,"b": without indentation.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) return;
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    if (indent_ != 0) new_line(empty_.size());
}

void Writer::open(char bracket) {
    // Must come before the push, because the comma and line break belong to the enclosing
    // container.
    before_value();
    out_ += bracket;
    empty_.push_back(true);
}

void Writer::close(char bracket) {
    // Read before the pop, which discards the flag. The line break comes after the pop, so the
    // bracket lines up with the parent's depth, while an empty container stays on one line as {}
    // or [].
    const bool was_empty = empty_.empty() || empty_.back();
    if (!empty_.empty()) empty_.pop_back();
    if (indent_ != 0 && !was_empty) new_line(empty_.size());
    out_ += bracket;
}

Writer& Writer::begin_object() {
    open('{');
    return *this;
}

Writer& Writer::end_object() {
    close('}');
    return *this;
}

Writer& Writer::begin_array() {
    open('[');
    return *this;
}

Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    write_string(out_, name);
    out_ += indent_ != 0 ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::value(std::string_view text) {
    before_value();
    write_string(out_, text);
    return *this;
}

Writer& Writer::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::value(std::int64_t n) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return *this;
}

Writer& Writer::value(std::uint64_t n) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", n);
    return *this;
}

Writer& Writer::value(double d) {
    before_value();
    // JSON has no form for NaN or the infinities.
    if (!std::isfinite(d)) {
        out_ += "null";
        return *this;
    }
    char buffer[32];
    const auto written = fmt::format_to_n(buffer, sizeof buffer, "{}", d);
    // format_to_n reports the full length even if it had to cut the text, hence the limit to the
    // buffer.
    const std::string_view digits(buffer, std::min(written.size, sizeof buffer));
    out_ += digits;
    // Keeps a whole number recognisable as floating point: 3 becomes 3.0, while 1e+20 already has
    // an exponent and stays as it is.
    if (digits.find_first_of(".e") == std::string_view::npos) out_ += ".0";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

// Copied without checks, escapes or new indentation, so the caller must pass one complete JSON
// value.
Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

}  // namespace korvane::json
