#pragma once
// The 4-byte header that leads every frame in both directions, and the framing step that cuts a
// received byte stream into frames.
//
//   byte 0   bits 0-3 version (1), bit 4 inner, bit 5 overload, bits 6-7 unused
//   byte 1   request id
//   byte 2-3 payload length, little-endian

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::client {

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::uint8_t kProtocolVersion = 1;

struct PacketHeader {
    std::uint8_t version = kProtocolVersion;
    bool inner = false;
    bool overload = false;
    std::uint8_t request_id = 0;
    std::uint16_t length = 0;

    // A header for a payload of `length` bytes: version 1, flags clear, id 0.
    static PacketHeader for_payload(std::uint16_t length) {
        PacketHeader h;
        h.length = length;
        return h;
    }
    // Reads the four bytes as they are; bits 6-7 are ignored.
    static PacketHeader parse(std::span<const std::uint8_t, kHeaderSize> bytes);
    std::array<std::uint8_t, kHeaderSize> bytes() const;

    // "PacketHeader { version: 1, inner: false, overload: false, request_id: 7, length: 3 }"
    std::string debug() const;

    bool operator==(const PacketHeader&) const = default;
};

// One received frame: its header exactly as received and its payload.
struct Frame {
    PacketHeader header;
    std::vector<std::uint8_t> payload;
};

// The bytes of one whole frame: header then payload (the header's length is set from it).
std::vector<std::uint8_t> encode_frame(PacketHeader header, std::span<const std::uint8_t> payload);

// Takes the first whole frame off the front of the receive buffer. None when fewer bytes than a
// whole frame are buffered. A header whose version is not 1 empties the whole buffer (complete
// frames behind it included), is logged, and yields none.
std::optional<Frame> decode_frame(std::vector<std::uint8_t>& buffer);

// The receive side of a link: bytes as they arrive, cut into frames as decode_frame cuts them.
// Cutting is linear in the bytes buffered, however many frames one chunk holds: the bytes of the
// frames taken are dropped together, when the next chunk arrives, not one frame at a time.
class FrameBuffer {
  public:
    void append(std::span<const std::uint8_t> bytes);
    // The next whole frame; none while it is not all there. A wrong version empties the buffer.
    std::optional<Frame> next();
    // Bytes received and not yet cut into frames.
    std::size_t size() const { return bytes_.size() - start_; }
    // Bytes moved within the buffer so far (those of a partial frame, when a chunk follows).
    std::size_t bytes_moved() const { return moved_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0;  // the first byte not yet cut
    std::size_t moved_ = 0;
};

}  // namespace korvane::client

template <>
struct fmt::formatter<korvane::client::PacketHeader> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::PacketHeader& h, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(h.debug(), ctx);
    }
};
