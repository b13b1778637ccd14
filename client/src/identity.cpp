/*
 * Names devices: parses and prints UUIDs, derives a device's UUID from its MAC address, and
 * builds, matches and formats the addresses a device can go by. A USB device goes by the UUID in
 * its serial number when serial_uuid finds one and by its port location otherwise; from_usb and
 * the label functions all choose in that order.
 */
#include "korvane/client/identity.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "korvane/core/bytes.hpp"

namespace korvane::client {

namespace {

// The 32 digits of a UUID, with hyphens where the hyphenated form has them (or none at all).
std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) {
    // The caller has checked the length, 32 characters without hyphens or 36 with them, so the
    // indexing below needs no bounds check.
    Uuid u;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens stand before bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and
        // 23.
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (text[at] != '-') return std::nullopt;
            ++at;
        }
        int hi = bytes::hex_digit(text[at]);
        int lo = bytes::hex_digit(text[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        at += 2;
    }
    return u;
}

// The namespace of Korvane device ids, in the RFC's byte order.
constexpr std::array<std::uint8_t, 16> kDeviceNamespace = {
    0xba, 0x2f, 0x6b, 0xe6, 0x28, 0x03, 0x4e, 0x1f, 0xa4, 0x4f, 0x23, 0xeb, 0x38, 0xcf, 0x6a, 0x15};

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // Only one wrapping is taken off. A urn prefix may be followed by either digit form, while
    // braces are accepted just around the hyphenated 36 characters, so 32 digits in braces (34
    // characters) are refused.
    if (text.starts_with("urn:uuid:"))
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() == 32) return parse_digits(text, false);
    if (text.size() == 36) return parse_digits(text, true);
    return std::nullopt;
}

std::string Uuid::text() const {
    std::string digits = bytes::hex(this->bytes);
    return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4),
                       digits.substr(12, 4), digits.substr(16, 4), digits.substr(20));
}

Uuid device_uuid(const MacAddress& mac) {
    // A version 5 UUID is the SHA-1 of the namespace followed by the name, here 16 bytes and then
    // the 6 of the MAC. The same MAC gives the same UUID each time, which wait_for_device relies
    // on to find the board after a restart. Another namespace or order would give devices
    // different ids.
    std::array<std::uint8_t, 22> name{};
    std::copy(kDeviceNamespace.begin(), kDeviceNamespace.end(), name.begin());
    std::copy(mac.bytes.begin(), mac.bytes.end(), name.begin() + 16);
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(name.data(), name.size(), digest.data());
    Uuid u;
    // SHA-1 yields 20 bytes; the last 4 are dropped.
    std::copy_n(digest.begin(), 16, u.bytes.begin());
    // The top four bits become 5, so 0xC3 turns into 0x53; in byte 8 the top two bits become
    // binary 10, so 0xFF turns into 0xBF.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x50);  // version 5
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // the RFC's variant
    return u;
}

SocketAddress SocketAddress::v4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    SocketAddress s;
    s.family = Family::V4;
    // Only the first four of the sixteen bytes are set, the ones display() reads for this family.
    std::copy(address.begin(), address.end(), s.bytes.begin());
    s.port = port;
    return s;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                                std::uint32_t scope_id) {
    SocketAddress s;
    s.family = Family::V6;
    s.bytes = address;
    s.scope_id = scope_id;
    s.port = port;
    return s;
}

std::string SocketAddress::display() const {
    // The text forms are the system's own (inet_ntop, through asio), without the scope, which
    // follows as a number.
    if (family == Family::V4) {
        asio::ip::address_v4 address({bytes[0], bytes[1], bytes[2], bytes[3]});
        return fmt::format("{}:{}", address.to_string(), port);
    }
    std::string address = asio::ip::address_v6(bytes).to_string();
    // Scope 3 with port 80 ends the text in %3]:80; a scope of zero adds nothing.
    if (scope_id != 0) address += fmt::format("%{}", scope_id);
    return fmt::format("[{}]:{}", address, port);
}

DeviceAddress DeviceAddress::from_usb(const UsbDevice& device) {
    if (auto u = serial_uuid(device)) return uuid(*u);
    return text(device.location());
}

bool DeviceAddress::matches(const UsbDevice& device) const {
    switch (kind()) {
        case Kind::Uuid:
            // A device without a UUID in its serial number compares as none, which equals no UUID.
            return serial_uuid(device) == uuid_value();
        case Kind::Text:
            // The match follows the port location, not the device plugged in there.
            return device.location() == text_value();
        case Kind::Socket:
        case Kind::Code:
            return false;
    }
    return false;
}

std::string DeviceAddress::display() const {
    switch (kind()) {
        case Kind::Uuid:
            return uuid_value().text();
        case Kind::Socket:
            return socket_value().display();
        case Kind::Code:
            return std::string(code_value().text());
        case Kind::Text:
            return text_value();
    }
    return {};
}

std::optional<std::string> short_id(const UsbDevice& device) {
    auto u = serial_uuid(device);
    if (!u) return std::nullopt;
    // The eight digits before the first hyphen are the UUID's first four bytes; two devices could
    // share them, so the result suits display rather than lookup.
    return u->text().substr(0, 8);
}

std::string device_label(const UsbDevice& device) {
    if (auto id = short_id(device)) return *id;
    return fmt::format("Port {}", device.location());
}

std::string device_location(const UsbDevice& device) {
    if (auto id = short_id(device)) return fmt::format("{} (port {})", *id, device.location());
    return fmt::format("Port {}", device.location());
}

}  // namespace korvane::client
