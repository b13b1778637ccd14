#include "wire.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <charconv>

namespace korvane::sim {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
        crc = ::crc32(crc, bytes.data() + at, n);
        at += n;
    }
    return static_cast<std::uint32_t>(crc);
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest d{};
    SHA256(bytes.data(), bytes.size(), d.data());
    return d;
}

std::string board_uuid(const Mac& mac) {
    // The namespace of Korvane device ids, in the RFC's byte order.
    static constexpr std::uint8_t kNamespace[16] = {0xba, 0x2f, 0x6b, 0xe6, 0x28, 0x03, 0x4e, 0x1f,
                                                    0xa4, 0x4f, 0x23, 0xeb, 0x38, 0xcf, 0x6a, 0x15};
    std::uint8_t input[22];
    std::copy(std::begin(kNamespace), std::end(kNamespace), input);
    std::copy(mac.begin(), mac.end(), input + 16);
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(input, sizeof input, digest);
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", digest[i]);
    }
    return out;
}

std::optional<Mac> parse_mac(std::string_view text) {
    Mac mac{};
    std::size_t digits = 0;
    for (char c : text) {
        if (c == ':' || c == '-') continue;
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0 || digits >= 12) return std::nullopt;
        mac[digits / 2] = static_cast<std::uint8_t>(mac[digits / 2] << 4 | v);
        ++digits;
    }
    if (digits != 12) return std::nullopt;
    return mac;
}

std::string mac_text(const Mac& m) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                       m[5]);
}

std::string mac_hex(const Mac& m) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

std::string Version::text() const {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    std::uint64_t parts[3] = {};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc{} || next == p) return std::nullopt;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    if (parts[0] > 0xFFFF || parts[1] > 0xFFFF || parts[2] > 0xFFFFFFFF) return std::nullopt;
    return Version{static_cast<std::uint16_t>(parts[0]), static_cast<std::uint16_t>(parts[1]),
                   static_cast<std::uint32_t>(parts[2])};
}

std::optional<Version> image_version(std::span<const std::uint8_t> image) {
    // Image header (24 bytes) and the first segment's header (8 bytes), then the app descriptor:
    // magic word, secure version, two reserved words, then the version text (32 bytes).
    constexpr std::size_t kDesc = 32;
    constexpr std::uint32_t kMagic = 0xABCD5432;
    if (image.size() < kDesc + 48 || image[0] != 0xE9) return std::nullopt;
    if (get_u32(image, kDesc) != kMagic) return std::nullopt;
    auto field = image.subspan(kDesc + 16, 32);
    std::size_t length = 0;
    while (length < field.size() && field[length] != 0) ++length;
    return parse_version(std::string_view(reinterpret_cast<const char*>(field.data()), length));
}

std::vector<InterfaceInfo> scan_interfaces(std::span<const std::uint8_t> config) {
    std::vector<InterfaceInfo> out;
    std::size_t at = 0;
    while (at + 2 <= config.size()) {
        std::size_t length = config[at];
        if (length < 2 || at + length > config.size()) break;
        auto d = config.subspan(at, length);
        if (d[1] == 4 && length >= 9) {
            out.push_back(InterfaceInfo{d[2], d[5], d[6], d[7], {}});
        } else if (d[1] == 5 && length >= 7 && !out.empty()) {
            out.back().endpoints.push_back(EndpointInfo{out.back().number, d[2], d[3]});
        }
        at += length;
    }
    return out;
}

Bytes korvane_configuration(std::uint16_t max_packet) {
    Bytes out = {9, 2, 0, 0, 1, 1,    0,    0x80, 250,  // configuration: one interface, 500 mA
                 9, 4, 0, 0, 2, 0xFF, 0x00, 0x00, 0};   // interface 0: vendor class, two endpoints
    for (std::uint8_t address : {std::uint8_t{0x01}, std::uint8_t{0x81}}) {
        out.insert(out.end(), {7, 5, address, 0x02});  // bulk
        put_u16(out, max_packet);
        out.push_back(0);
    }
    out[2] = static_cast<std::uint8_t>(out.size());
    return out;
}

}  // namespace korvane::sim
