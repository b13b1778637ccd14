/*
 * Turns a header and payload into wire bytes and cuts whole frames back out of a byte stream.
 * cut_frame holds the one set of rules for where a frame ends: decode_frame applies it to a
 * caller's vector and erases what was used, while FrameBuffer applies it behind a read offset,
 * start_, and puts off the erase until the next append. Both answer none for an incomplete frame
 * and for discarded data alike.
 */
#include "korvane/client/frame.hpp"

#include "korvane/core/bytes.hpp"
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
    // The low four bits of the first byte are the version, so 0x31 reads as version 1 with inner
    // and overload both set; the top two bits are ignored.
    h.version = b[0] & 0x0F;
    h.inner = (b[0] & kInnerBit) != 0;
    h.overload = (b[0] & kOverloadBit) != 0;
    h.request_id = b[1];
    h.length = bytes::le16_at(b, 2);
    return h;
}

std::array<std::uint8_t, kHeaderSize> PacketHeader::bytes() const {
    auto flags =
        std::uint8_t((version & 0x0F) | (inner ? kInnerBit : 0) | (overload ? kOverloadBit : 0));
    auto size = bytes::le16(length);
    return {flags, request_id, size[0], size[1]};
}

std::string PacketHeader::debug() const {
    return fmt::format(
        "PacketHeader {{ version: {}, inner: {}, overload: {}, request_id: {}, length: {} }}",
        version, inner, overload, request_id, length);
}

std::vector<std::uint8_t> encode_frame(PacketHeader header, std::span<const std::uint8_t> payload) {
    // Whatever length the caller left in the header is replaced by the payload's.
    header.length = std::uint16_t(payload.size());
    auto head = header.bytes();
    std::vector<std::uint8_t> out(kHeaderSize + payload.size());
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
    return out;
}

namespace {

// The frame at the front of `bytes`, with the number of bytes it takes; none while it is not all
// there; a wrong version is logged and takes every byte.
struct Cut {
    std::optional<Frame> frame;
    std::size_t taken = 0;
};

Cut cut_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return {};
    auto header = PacketHeader::parse(bytes.first<kHeaderSize>());
    // Checked before the length is used, because a header of another version gives no dependable
    // place where the next frame would begin.
    if (header.version != kProtocolVersion) {
        KLOG_ERROR(kTarget, "Discarding data with the wrong packet version",
                   {"version", header.version}, {"discarded", bytes.size()});
        return {std::nullopt, bytes.size()};
    }
    std::size_t total = kHeaderSize + header.length;
    // Nothing is taken here, so the same bytes are parsed again once more have arrived.
    if (bytes.size() < total) return {};
    auto payload = bytes.subspan(kHeaderSize, header.length);
    // The payload is copied, so the frame stays valid after the caller erases or moves the buffer.
    Frame frame{header, std::vector<std::uint8_t>(payload.begin(), payload.end())};
    return {std::move(frame), total};
}

}  // namespace

std::optional<Frame> decode_frame(std::vector<std::uint8_t>& buffer) {
    Cut cut = cut_frame(buffer);
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(cut.taken));
    return std::move(cut.frame);
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
    if (start_ > 0) {
        // Drop what was cut: the rest (at most a partial frame, when the reader cuts every
        // whole frame before it appends) moves to the front once.
        moved_ += bytes_.size() - start_;
        bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::optional<Frame> FrameBuffer::next() {
    Cut cut = cut_frame(std::span<const std::uint8_t>(bytes_).subspan(start_));
    // Three 10-byte frames in 34 bytes take start_ to 10, 20 and 30; the 4 bytes left over move
    // only at the next append.
    start_ += cut.taken;
    // Everything was cut, so the next append has nothing to move; clear keeps the vector's
    // capacity.
    if (start_ == bytes_.size()) {
        bytes_.clear();
        start_ = 0;
    }
    return std::move(cut.frame);
}

}  // namespace korvane::client
