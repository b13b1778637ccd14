#include "korvane/client/frame.hpp"

#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::client {

namespace {
constexpr std::string_view kTarget = log::targets::kClientTransport;
constexpr std::uint8_t kInnerBit = 0x10;
constexpr std::uint8_t kOverloadBit = 0x20;
}  // namespace

PacketHeader PacketHeader::parse(std::span<const std::uint8_t, kHeaderSize> b) {
    PacketHeader h;
    h.version = b[0] & 0x0F;
    h.inner = (b[0] & kInnerBit) != 0;
    h.overload = (b[0] & kOverloadBit) != 0;
    h.request_id = b[1];
    h.length = std::uint16_t(b[2] | (b[3] << 8));
    return h;
}

std::array<std::uint8_t, kHeaderSize> PacketHeader::bytes() const {
    auto flags =
        std::uint8_t((version & 0x0F) | (inner ? kInnerBit : 0) | (overload ? kOverloadBit : 0));
    return {flags, request_id, std::uint8_t(length & 0xFF), std::uint8_t(length >> 8)};
}

std::string PacketHeader::debug() const {
    return fmt::format(
        "PacketHeader {{ version: {}, inner: {}, overload: {}, request_id: {}, length: {} }}",
        version, inner, overload, request_id, length);
}

std::vector<std::uint8_t> encode_frame(PacketHeader header, std::span<const std::uint8_t> payload) {
    header.length = std::uint16_t(payload.size());
    auto head = header.bytes();
    std::vector<std::uint8_t> out(kHeaderSize + payload.size());
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
    return out;
}

std::optional<Frame> decode_frame(std::vector<std::uint8_t>& buffer) {
    if (buffer.size() < kHeaderSize) return std::nullopt;
    auto header =
        PacketHeader::parse(std::span<const std::uint8_t, kHeaderSize>(buffer.data(), kHeaderSize));
    if (header.version != kProtocolVersion) {
        KLOG_ERROR(kTarget, "Discarding data with the wrong packet version",
                   {"version", header.version}, {"discarded", buffer.size()});
        buffer.clear();
        return std::nullopt;
    }
    std::size_t total = kHeaderSize + header.length;
    if (buffer.size() < total) return std::nullopt;
    Frame frame{header, std::vector<std::uint8_t>(buffer.begin() + kHeaderSize,
                                                  buffer.begin() + std::ptrdiff_t(total))};
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(total));
    return frame;
}

}  // namespace korvane::client
