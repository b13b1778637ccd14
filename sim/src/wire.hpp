#pragma once
// Small pieces of the device's wire formats and the checks a board does: little-endian numbers,
// CRC-32, digests, the board's USB serial number, and the standard USB descriptors a simulated
// Korvane reports. Written from the device's side, independently of the application's code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::sim {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;
using Digest = std::array<std::uint8_t, 32>;

inline void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
Digest sha256(std::span<const std::uint8_t> bytes);

// The name-based (SHA-1, version 5) UUID of the MAC in the board's namespace: what its firmware
// reports as its USB serial number, in hyphenated lower-case form.
std::string board_uuid(const Mac& mac);

std::optional<Mac> parse_mac(std::string_view text);  // 12 hex digits, ':' and '-' skipped
std::string mac_text(const Mac& mac);                 // 02:11:22:33:44:55
std::string mac_hex(const Mac& mac);                  // 021122334455

// The version an application image declares in its app descriptor (the ESP-IDF record after
// the image header and the first segment header), as major, minor and patch.
struct Version {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint32_t patch = 0;
    std::string text() const;
    bool operator==(const Version&) const = default;
};
std::optional<Version> parse_version(std::string_view text);  // "1.2.3", "v1.2.3-beta" ...
std::optional<Version> image_version(std::span<const std::uint8_t> image);

// An endpoint as the device's configuration descriptors declare it.
struct EndpointInfo {
    std::uint8_t interface = 0;  // bInterfaceNumber of the interface it belongs to
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;
    bool in() const { return (address & 0x80) != 0; }
    bool bulk() const { return (attributes & 0x03) == 2; }
};
struct InterfaceInfo {
    std::uint8_t number = 0;
    std::uint8_t class_code = 0;
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;
    std::vector<EndpointInfo> endpoints;
};
// Every interface descriptor (alternate settings included) of every configuration in `config`
// (whole configuration descriptor sets, concatenated), with the endpoints that follow it.
std::vector<InterfaceInfo> scan_interfaces(std::span<const std::uint8_t> config);

// One configuration with the vendor interface (class 0xFF/0x00/0x00) and a bulk OUT and a bulk
// IN endpoint of the given packet size.
Bytes korvane_configuration(std::uint16_t max_packet);

}  // namespace korvane::sim
