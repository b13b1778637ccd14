#pragma once
// Requests and replies over a Transport: a request payload becomes a frame with a fresh request
// id, is registered so that the read loop routes its reply frames to it, and waits for its final
// reply frame. A System reply splits into a status byte and a body.
//
// Requests on one Transport are issued from one task at a time (the id is advanced without a
// lock); any number of issued requests may wait at once, each on its own channel.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "korvane/client/command.hpp"
#include "korvane/client/errors.hpp"
#include "korvane/client/transport.hpp"

namespace korvane::client {

// A request payload as byte slices sent one after another: the two-byte key first, then the
// argument, which may be split over several slices. Name the array before a co_await.
using PayloadSlices = std::span<const std::span<const std::uint8_t>>;

// Receives the payload of each inner frame of one request.
using InnerFrameHandler = std::function<void(std::span<const std::uint8_t>)>;

// The guard of one outstanding request: releasing it removes the request's own entry from the
// pending-request table (never an entry a newer request stored under the same id).
class PendingRequest {
  public:
    PendingRequest() = default;
    PendingRequest(std::shared_ptr<PendingTable> table, std::uint8_t request_id,
                   std::uint64_t serial)
        : table_(std::move(table)), request_id_(request_id), serial_(serial) {}
    PendingRequest(PendingRequest&& other) noexcept = default;
    PendingRequest& operator=(PendingRequest&& other) noexcept;
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    ~PendingRequest() { release(); }

    std::uint8_t request_id() const { return request_id_; }

  private:
    void release();
    std::shared_ptr<PendingTable> table_;
    std::uint8_t request_id_ = 0;
    std::uint64_t serial_ = 0;
};

// What a sent request waits with. Releasing it abandons the request.
struct PendingResponse {
    std::optional<rt::Duration> response_timeout;
    rt::Receiver<Frame> frames;
    rt::CancellationToken cancellation;
    PendingRequest guard;
    std::uint8_t request_id = 0;
};

struct SentRequest {
    Bytes frame;  // the complete frame, header included
    PendingResponse response;
};

// Builds the frame and registers the request; sends nothing. PayloadTooLarge (no id used up)
// when the slices hold more than kMaxRequestPayload bytes.
std::expected<SentRequest, ProtocolError> protocol_send_vectored(Transport& transport,
                                                                 PayloadSlices payload);

// protocol_send_vectored, then queues the frame (waiting while the queue is full). Closed when
// the write loop has ended.
rt::Async<std::expected<PendingResponse, ProtocolError>> send_request(Transport& transport,
                                                                      PayloadSlices payload);

// Waits for the final reply frame and returns its payload. Inner frames go to the handler (or
// are dropped); Overloaded when a frame carries the overload bit; Closed when the link ends;
// Timeout when the transport has a response time-out and a frame does not come within it.
rt::Async<std::expected<Bytes, ProtocolError>> await_response(PendingResponse response,
                                                              InnerFrameHandler handler = {});

// send_request followed by await_response.
rt::Async<std::expected<Bytes, ProtocolError>> protocol_transfer_vectored(
    Transport& transport, PayloadSlices payload, InnerFrameHandler handler = {});

// A System reply as its body: shorter than 2 bytes is InvalidFrame; a non-zero status byte is
// the device's error code; byte 1 is not read.
std::expected<Bytes, RequestError> split_system_reply(Bytes reply);

// The step every System request goes through: the layout test (when the request has an expected
// layout hash and the device's table lists the key with another hash: LayoutMismatch, nothing
// sent), the transfer, and the reply split.
rt::Async<std::expected<Bytes, RequestError>> system_request(
    Transport& transport, SystemCommand command, std::optional<std::uint32_t> layout_hash,
    PayloadSlices arguments);

}  // namespace korvane::client
