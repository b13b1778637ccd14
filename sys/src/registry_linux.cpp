// The machine's registry on Linux: the wine prefix's system.reg, read-only.
//
// The file is text: a header line, then one section per key, "[Path\\To\\Key] <time>" with the
// path relative to HKEY_LOCAL_MACHINE and backslashes escaped, followed by its values, one per
// line: "Name"="text", "Name"=str(2):"text", "Name"=dword:0000002a, "Name"=hex(7):41,00,... (a
// trailing backslash continues hex data on the next line); @ names the default value. Lines that
// begin with '#' or ';' carry metadata and comments. Key and value names are compared without
// regard to ASCII case, as the registry does.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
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

// Finds one value in the file's lines, given one at a time (without their line ends).
class ValueScan {
  public:
    ValueScan(std::string_view key_path, RegistryView view, std::string_view value_name)
        : wanted_key_(view_path(key_path, view)), wanted_value_(utf8_to_utf16(value_name)) {}

    // Takes the next line; false once the answer is known and no more lines are needed.
    bool take(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (continued_) {
            // Hex data goes on over the following lines, each join marked by a final backslash.
            data_ += line;
            if (data_.size() > kMaxValueText) data_.clear();  // past any value worth reading
            continued_ = ends_continued(data_);
            return continued_ || finish_value();
        }
        if (line.starts_with("[")) {
            if (in_key_) return false;  // the key's section has ended: the value is not in it
            std::size_t pos = 1;
            auto name = unescape(line, pos, ']');
            in_key_ = name && same_name(*name, wanted_key_);
            found_key_ = found_key_ || in_key_;
            return true;
        }
        if (!in_key_ || line.empty() || line.front() == '#' || line.front() == ';') return true;
        std::size_t pos = 0;
        name_.clear();
        if (line.starts_with("@=")) {
            pos = 2;
        } else if (line.starts_with("\"")) {
            pos = 1;
            auto n = unescape(line, pos, '"');
            if (!n || pos >= line.size() || line[pos] != '=') return true;
            name_ = std::move(*n);
            ++pos;
        } else {
            return true;
        }
        data_.assign(line.substr(pos));
        continued_ = ends_continued(data_);
        return continued_ || finish_value();
    }

    RegistryRead result() const {
        if (value_) return *value_;
        if (found_key_) return ValueNotFound{};
        return KeyNotFound{};
    }

  private:
    static constexpr std::size_t kMaxValueText = std::size_t{1} << 20;

    static bool ends_continued(std::string& data) {
        if (!data.starts_with("hex") || data.empty() || data.back() != '\\') return false;
        data.pop_back();
        return true;
    }

    // The value line (with its continuations) is complete: false when it was the one wanted.
    bool finish_value() {
        if (!same_name(name_, wanted_value_)) return true;
        if (auto value = parse_data(data_)) {
            value_ = std::move(*value);
        } else {
            value_ = ValueNotFound{};
        }
        return false;
    }

    std::u16string wanted_key_;
    std::u16string wanted_value_;
    bool in_key_ = false;
    bool found_key_ = false;
    bool continued_ = false;
    std::u16string name_;
    std::string data_;
    std::optional<RegistryRead> value_;
};

// Opens system.reg for reading: only a regular file, and without waiting (a pipe in its place is
// refused, not waited on); none when it cannot be opened or is larger than kMaxRegistryBytes.
std::optional<int> open_registry(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) ||
        static_cast<std::uint64_t>(file.st_size) > kMaxRegistryBytes) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

}  // namespace

RegistryRead read_reg_file_value(std::string_view file_text, std::string_view key_path,
                                 RegistryView view, std::string_view value_name) {
    ValueScan scan(key_path, view, value_name);
    while (!file_text.empty()) {
        const std::size_t end = file_text.find('\n');
        if (!scan.take(file_text.substr(0, end)) || end == std::string_view::npos) break;
        file_text.remove_prefix(end + 1);
    }
    return scan.result();
}

RegistryRead read_machine_value(const Options& options, std::string_view key_path,
                                RegistryView view, std::string_view value_name) {
    if (!options.wineprefix) return KeyNotFound{};
    const auto fd = open_registry(*options.wineprefix / "system.reg");
    if (!fd) return KeyNotFound{};
    // Line by line, so that only the longest line is held; a line longer than any the file needs
    // is skipped, and so is whatever a file that grew while it was read holds past the bound.
    constexpr std::size_t kMaxLine = std::size_t{1} << 20;
    ValueScan scan(key_path, view, value_name);
    std::array<char, 64 * 1024> chunk;
    std::string line;
    bool overlong = false;
    std::uint64_t total = 0;
    for (bool more = true; more;) {
        const ssize_t n = ::read(*fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (total += static_cast<std::uint64_t>(n)) > kMaxRegistryBytes) break;
        std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
        while (more && !rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            if (!overlong && line.size() + piece.size() <= kMaxLine) {
                line += piece;
            } else {
                overlong = true;
                line.clear();
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
            if (!overlong) more = scan.take(line);
            line.clear();
            overlong = false;
        }
    }
    if (!line.empty() && !overlong) scan.take(line);  // a last line without its line end
    ::close(*fd);
    return scan.result();
}

}  // namespace korvane::sys
