// The machine's registry on Linux: the wine prefix's system.reg, read-only.
//
// The file is text: a header line, then one section per key, "[Path\\To\\Key] <time>" with the
// path relative to HKEY_LOCAL_MACHINE and backslashes escaped, followed by its values, one per
// line: "Name"="text", "Name"=str(2):"text", "Name"=dword:0000002a, "Name"=hex(7):41,00,... (a
// trailing backslash continues hex data on the next line); @ names the default value. Lines that
// begin with '#' or ';' carry metadata and comments. Key and value names are compared without
// regard to ASCII case, as the registry does.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "korvane/sys/registry.hpp"
#include "korvane/sys/text.hpp"

namespace korvane::sys {

namespace {

char16_t fold(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

bool same_name(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads an escaped string from `text` at `pos` up to the unescaped `end` character; none when the
// string does not end on this line. Raw bytes are UTF-8.
std::optional<std::u16string> unescape(std::string_view text, std::size_t& pos, char end) {
    std::u16string out;
    std::string raw;  // raw bytes not yet decoded
    auto flush = [&] {
        out += utf8_to_utf16(raw);
        raw.clear();
    };
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == end) {
            flush();
            return out;
        }
        if (c != '\\') {
            raw += c;
            continue;
        }
        if (pos >= text.size()) return std::nullopt;
        flush();
        char e = text[pos++];
        switch (e) {
            case 'a':
                out += u'\a';
                break;
            case 'b':
                out += u'\b';
                break;
            case 'e':
                out += u'\x1b';
                break;
            case 'f':
                out += u'\f';
                break;
            case 'n':
                out += u'\n';
                break;
            case 'r':
                out += u'\r';
                break;
            case 't':
                out += u'\t';
                break;
            case 'v':
                out += u'\v';
                break;
            case 'x': {
                unsigned value = 0;
                int digits = 0;
                while (digits < 4 && pos < text.size() && hex_digit(text[pos]) >= 0) {
                    value = value * 16 + static_cast<unsigned>(hex_digit(text[pos++]));
                    ++digits;
                }
                out += static_cast<char16_t>(value);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    unsigned value = static_cast<unsigned>(e - '0');
                    for (int k = 0;
                         k < 2 && pos < text.size() && text[pos] >= '0' && text[pos] <= '7'; ++k) {
                        value = value * 8 + static_cast<unsigned>(text[pos++] - '0');
                    }
                    out += static_cast<char16_t>(value);
                } else {
                    out += static_cast<char16_t>(static_cast<unsigned char>(e));
                }
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> utf16_bytes(std::u16string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2 + 2);
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);  // the terminator the registry stores with a string
    out.push_back(0);
    return out;
}

// The data after "=" of a value line (continuation lines already joined); none when malformed.
std::optional<RegistryValue> parse_data(std::string_view data) {
    if (data.starts_with("\"")) {
        std::size_t pos = 1;
        auto text = unescape(data, pos, '"');
        if (!text) return std::nullopt;
        return RegistryValue{kRegSz, utf16_bytes(*text)};
    }
    if (data.starts_with("str(")) {
        std::size_t close = data.find("):\"");
        if (close == std::string_view::npos) return std::nullopt;
        const std::uint32_t type = static_cast<std::uint32_t>(
            std::strtoul(std::string(data.substr(4, close - 4)).c_str(), nullptr, 16));
        std::size_t pos = close + 3;
        auto text = unescape(data, pos, '"');
        if (!text) return std::nullopt;
        return RegistryValue{type, utf16_bytes(*text)};
    }
    if (data.starts_with("dword:")) {
        const std::string digits(data.substr(6, 8));
        const auto value = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
        return RegistryValue{
            kRegDword,
            {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
    }
    if (data.starts_with("hex")) {
        std::uint32_t type = kRegBinary;
        std::size_t colon = data.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        if (data.substr(3).starts_with("(")) {
            type = static_cast<std::uint32_t>(
                std::strtoul(std::string(data.substr(4, colon - 4)).c_str(), nullptr, 16));
        }
        RegistryValue value{type, {}};
        int high = -1;
        for (char c : data.substr(colon + 1)) {
            const int d = hex_digit(c);
            if (d < 0) continue;  // commas, blanks and the joins of continued lines
            if (high < 0) {
                high = d;
            } else {
                value.data.push_back(static_cast<std::uint8_t>(high * 16 + d));
                high = -1;
            }
        }
        return value;
    }
    return std::nullopt;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The key path as system.reg names it in the requested view: a 32-bit program's SOFTWARE branch
// is SOFTWARE\Wow6432Node.
std::u16string view_path(std::string_view key_path, RegistryView view) {
    std::u16string path = utf8_to_utf16(key_path);
    if (view == RegistryView::Wow32) {
        static constexpr std::u16string_view kSoftware = u"software";
        if (path.size() >= kSoftware.size() &&
            same_name(path.substr(0, kSoftware.size()), kSoftware) &&
            (path.size() == kSoftware.size() || path[kSoftware.size()] == u'\\')) {
            path.insert(kSoftware.size(), u"\\Wow6432Node");
        }
    }
    return path;
}

}  // namespace

RegistryRead read_reg_file_value(std::string_view file_text, std::string_view key_path,
                                 RegistryView view, std::string_view value_name) {
    const std::u16string wanted_key = view_path(key_path, view);
    const std::u16string wanted_value = utf8_to_utf16(value_name);
    const auto lines = lines_of(file_text);
    bool in_key = false;
    bool found_key = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.starts_with("[")) {
            std::size_t pos = 1;
            auto name = unescape(line, pos, ']');
            in_key = name && same_name(*name, wanted_key);
            found_key = found_key || in_key;
            continue;
        }
        if (!in_key || line.empty() || line.front() == '#' || line.front() == ';') continue;
        std::u16string name;
        std::size_t pos = 0;
        if (line.starts_with("@=")) {
            pos = 2;
        } else if (line.starts_with("\"")) {
            pos = 1;
            auto n = unescape(line, pos, '"');
            if (!n || pos >= line.size() || line[pos] != '=') continue;
            name = std::move(*n);
            ++pos;
        } else {
            continue;
        }
        // Hex data may go on over the following lines, each join marked by a final backslash.
        std::string data(line.substr(pos));
        while (data.starts_with("hex") && !data.empty() && data.back() == '\\' &&
               i + 1 < lines.size()) {
            data.pop_back();
            data += lines[++i];
        }
        if (!same_name(name, wanted_value)) continue;
        if (auto value = parse_data(data)) return *value;
        return ValueNotFound{};
    }
    if (found_key) return ValueNotFound{};
    return KeyNotFound{};
}

RegistryRead read_machine_value(const Options& options, std::string_view key_path,
                                RegistryView view, std::string_view value_name) {
    std::filesystem::path prefix;
    if (options.wineprefix) {
        prefix = *options.wineprefix;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        prefix = std::filesystem::path(home) / ".wine";
    } else {
        return KeyNotFound{};
    }
    std::ifstream in(prefix / "system.reg", std::ios::binary);
    if (!in) return KeyNotFound{};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return read_reg_file_value(text, key_path, view, value_name);
}

}  // namespace korvane::sys
