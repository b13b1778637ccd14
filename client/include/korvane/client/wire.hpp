#pragma once
// Small values of fixed layout that device replies and request arguments carry: the firmware
// version, the board's MAC address, the four-character short code, and length-prefixed strings
// of fixed capacity, with the checks applied to the Wi-Fi texts a user types. Multi-byte numbers
// are little-endian.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::client {

// major.minor.patch, 8 bytes: u16, u16, u32.
struct FirmwareVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint32_t patch = 0;

    static FirmwareVersion from_bytes(std::span<const std::uint8_t, 8> bytes);
    std::string text() const;  // "2.5.11"

    bool operator==(const FirmwareVersion&) const = default;
};

class MacParseError {
  public:
    enum class Kind { WrongLength, InvalidCharacter };
    static MacParseError wrong_length(std::uint64_t digits) {
        return MacParseError(Kind::WrongLength, digits, 0);
    }
    static MacParseError invalid_character(char32_t c) {
        return MacParseError(Kind::InvalidCharacter, 0, c);
    }
    Kind kind() const { return kind_; }
    std::uint64_t digits() const { return digits_; }   // WrongLength
    char32_t character() const { return character_; }  // InvalidCharacter
    bool operator==(const MacParseError&) const = default;

  private:
    MacParseError(Kind k, std::uint64_t d, char32_t c) : kind_(k), digits_(d), character_(c) {}
    Kind kind_;
    std::uint64_t digits_;
    char32_t character_;
};

// The board's six MAC bytes in the order they are written.
struct MacAddress {
    std::array<std::uint8_t, 6> bytes{};

    // Twelve hexadecimal digits; ":" and "-" are skipped wherever they stand.
    static std::expected<MacAddress, MacParseError> parse(std::string_view text);
    std::string text() const;  // "02:11:22:33:44:55"

    bool operator==(const MacAddress&) const = default;
};

// Four characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ"; on the wire one byte a character, the
// first character in the low byte of a little-endian word.
class ShortCode {
  public:
    static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

    // Lower-case letters are read as upper case; any other byte outside the alphabet gives none.
    static std::optional<ShortCode> from_wire(std::uint32_t word);
    std::string_view text() const { return std::string_view(chars_.data(), chars_.size()); }

    bool operator==(const ShortCode&) const = default;

  private:
    std::array<char, 4> chars_{};
};

// A text of at most N bytes in a field of N + 1 bytes: a length byte, the text, zero bytes.
template <std::size_t N>
class BoundedString {
  public:
    static_assert(N < 256);
    static constexpr std::size_t kCapacity = N;
    using Field = std::array<std::uint8_t, N + 1>;

    // None when the text is longer than N bytes.
    static std::optional<BoundedString> make(std::string_view text) {
        if (text.size() > N) return std::nullopt;
        BoundedString s;
        s.field_[0] = std::uint8_t(text.size());
        std::copy(text.begin(), text.end(), s.field_.begin() + 1);
        return s;
    }
    static BoundedString from_field(std::span<const std::uint8_t, N + 1> bytes) {
        BoundedString s;
        std::copy(bytes.begin(), bytes.end(), s.field_.begin());
        return s;
    }

    // The text; none when the length byte is 0 or over N, or the bytes are not UTF-8.
    std::optional<std::string> as_str() const;

    const Field& field() const { return field_; }

  private:
    Field field_{};
};

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

template <std::size_t N>
std::optional<std::string> BoundedString<N>::as_str() const {
    std::size_t length = field_[0];
    if (length == 0 || length > N) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(field_.data() + 1), length);
    if (!is_utf8(text)) return std::nullopt;
    return text;
}

inline constexpr std::size_t kNameCapacity = 29;
inline constexpr std::size_t kPasswordCapacity = 63;
inline constexpr std::size_t kSsidCapacity = 32;
inline constexpr std::size_t kPasswordMinimum = 8;

// Validation errors of the Wi-Fi texts; lengths are byte counts.
class NameError {
  public:
    enum class Kind { Empty, TooLong, NotPrintable };
    static NameError empty() { return NameError(Kind::Empty, 0); }
    static NameError too_long(std::uint64_t length) { return NameError(Kind::TooLong, length); }
    static NameError not_printable() { return NameError(Kind::NotPrintable, 0); }
    Kind kind() const { return kind_; }
    std::uint64_t length() const { return length_; }
    std::string text() const;
    std::string debug() const;  // "TooLong(30)"
    bool operator==(const NameError&) const = default;

  private:
    NameError(Kind k, std::uint64_t l) : kind_(k), length_(l) {}
    Kind kind_;
    std::uint64_t length_;
};

class PasswordError {
  public:
    enum class Kind { TooShort, TooLong, NotPrintable };
    static PasswordError too_short(std::uint64_t length) {
        return PasswordError(Kind::TooShort, length);
    }
    static PasswordError too_long(std::uint64_t length) {
        return PasswordError(Kind::TooLong, length);
    }
    static PasswordError not_printable() { return PasswordError(Kind::NotPrintable, 0); }
    Kind kind() const { return kind_; }
    std::uint64_t length() const { return length_; }
    std::string text() const;
    std::string debug() const;
    bool operator==(const PasswordError&) const = default;

  private:
    PasswordError(Kind k, std::uint64_t l) : kind_(k), length_(l) {}
    Kind kind_;
    std::uint64_t length_;
};

class SsidError {
  public:
    enum class Kind { Empty, TooLong };
    static SsidError empty() { return SsidError(Kind::Empty, 0); }
    static SsidError too_long(std::uint64_t length) { return SsidError(Kind::TooLong, length); }
    Kind kind() const { return kind_; }
    std::uint64_t length() const { return length_; }
    std::string text() const;
    std::string debug() const;
    bool operator==(const SsidError&) const = default;

  private:
    SsidError(Kind k, std::uint64_t l) : kind_(k), length_(l) {}
    Kind kind_;
    std::uint64_t length_;
};

// The printable test (0x20 to 0x7E over the whole text) runs before the length test.
std::expected<void, NameError> validate_name(std::string_view name);
std::expected<void, PasswordError> validate_password(std::string_view password);
// An empty text passes (a network without a password); otherwise as validate_password.
std::expected<void, PasswordError> validate_optional_password(std::string_view password);

}  // namespace korvane::client

template <>
struct fmt::formatter<korvane::client::ShortCode> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::ShortCode& c, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(c.text(), ctx);
    }
};

template <>
struct fmt::formatter<korvane::client::MacAddress> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::MacAddress& m, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(m.text(), ctx);
    }
};

template <>
struct fmt::formatter<korvane::client::FirmwareVersion> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::FirmwareVersion& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.text(), ctx);
    }
};
