#include "korvane/client/wire.hpp"

#include "korvane/core/bytes.hpp"

namespace korvane::client {

namespace {

// Decodes the well-formed UTF-8 character at `pos` and advances past it; none (and `pos` kept)
// for a malformed sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t extra;
    char32_t min;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead >> 5) == 0x6) {
        extra = 1;
        min = 0x80;
    } else if ((lead >> 4) == 0xE) {
        extra = 2;
        min = 0x800;
    } else if ((lead >> 3) == 0x1E) {
        extra = 3;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + extra >= text.size()) return std::nullopt;
    char32_t c = lead & (0x3F >> extra);
    for (std::size_t i = 1; i <= extra; ++i) {
        auto cont = static_cast<unsigned char>(text[pos + i]);
        if ((cont & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (cont & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    pos += extra + 1;
    return c;
}

// The character at `pos`; a malformed byte stands for itself.
char32_t next_char(std::string_view text, std::size_t& pos) {
    if (auto c = decode_utf8(text, pos)) return *c;
    return static_cast<unsigned char>(text[pos++]);
}

int hex_value(char32_t c) {
    return c < 0x80 ? bytes::hex_digit(static_cast<char>(c)) : -1;
}

bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b <= 0x7E;
    });
}

}  // namespace

FirmwareVersion FirmwareVersion::from_bytes(std::span<const std::uint8_t, 8> b) {
    FirmwareVersion v;
    v.major = bytes::le16_at(b, 0);
    v.minor = bytes::le16_at(b, 2);
    v.patch = bytes::le32_at(b, 4);
    return v;
}

std::string FirmwareVersion::text() const {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

std::expected<MacAddress, MacParseError> MacAddress::parse(std::string_view text) {
    MacAddress mac;
    std::uint64_t digits = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = next_char(text, pos);
        if (c == ':' || c == '-') continue;
        int value = hex_value(c);
        if (value < 0) return std::unexpected(MacParseError::invalid_character(c));
        if (digits < 12) {
            auto& byte = mac.bytes[digits / 2];
            byte = std::uint8_t(digits % 2 == 0 ? value << 4 : byte | value);
        }
        ++digits;
    }
    if (digits != 12) return std::unexpected(MacParseError::wrong_length(digits));
    return mac;
}

std::string MacAddress::text() const {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2],
                       bytes[3], bytes[4], bytes[5]);
}

std::optional<ShortCode> ShortCode::from_wire(std::uint32_t word) {
    ShortCode code;
    for (std::size_t i = 0; i < 4; ++i) {
        auto c = char((word >> (8 * i)) & 0xFF);
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (kAlphabet.find(c) == std::string_view::npos) return std::nullopt;
        code.chars_[i] = c;
    }
    return code;
}

bool is_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (!decode_utf8(bytes, pos)) return false;
    }
    return true;
}

std::string NameError::text() const {
    switch (kind_) {
        case Kind::Empty:
            return "The name is empty";
        case Kind::TooLong:
            return fmt::format("The name is {} bytes, and a board's name is at most {}", length_,
                               kNameCapacity);
        case Kind::NotPrintable:
            return "The name has a character that isn't printable ASCII";
    }
    return "";
}

std::string NameError::debug() const {
    switch (kind_) {
        case Kind::Empty:
            return "Empty";
        case Kind::TooLong:
            return fmt::format("TooLong({})", length_);
        case Kind::NotPrintable:
            return "NotPrintable";
    }
    return "";
}

std::string PasswordError::text() const {
    switch (kind_) {
        case Kind::TooShort:
            return fmt::format("The password is {} characters, and Wi-Fi needs at least {}",
                               length_, kPasswordMinimum);
        case Kind::TooLong:
            return fmt::format("The password is {} characters, and Wi-Fi takes at most {}", length_,
                               kPasswordCapacity);
        case Kind::NotPrintable:
            return "The password has a character that isn't printable ASCII, as Wi-Fi needs";
    }
    return "";
}

std::string PasswordError::debug() const {
    switch (kind_) {
        case Kind::TooShort:
            return fmt::format("TooShort({})", length_);
        case Kind::TooLong:
            return fmt::format("TooLong({})", length_);
        case Kind::NotPrintable:
            return "NotPrintable";
    }
    return "";
}

std::string SsidError::text() const {
    switch (kind_) {
        case Kind::Empty:
            return "The network's name is empty";
        case Kind::TooLong:
            return fmt::format("The network's name is {} bytes, and Wi-Fi takes at most {}",
                               length_, kSsidCapacity);
    }
    return "";
}

std::string SsidError::debug() const {
    switch (kind_) {
        case Kind::Empty:
            return "Empty";
        case Kind::TooLong:
            return fmt::format("TooLong({})", length_);
    }
    return "";
}

std::expected<void, NameError> validate_name(std::string_view name) {
    if (!printable(name)) return std::unexpected(NameError::not_printable());
    if (name.empty()) return std::unexpected(NameError::empty());
    if (name.size() > kNameCapacity) return std::unexpected(NameError::too_long(name.size()));
    return {};
}

std::expected<void, PasswordError> validate_password(std::string_view password) {
    if (!printable(password)) return std::unexpected(PasswordError::not_printable());
    if (password.size() < kPasswordMinimum) {
        return std::unexpected(PasswordError::too_short(password.size()));
    }
    if (password.size() > kPasswordCapacity) {
        return std::unexpected(PasswordError::too_long(password.size()));
    }
    return {};
}

std::expected<void, PasswordError> validate_optional_password(std::string_view password) {
    if (password.empty()) return {};
    return validate_password(password);
}

}  // namespace korvane::client
