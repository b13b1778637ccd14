/*
 * Sends a request over a transport and waits for the frames that answer it. system_request puts
 * the command key before the arguments, protocol_transfer_vectored joins send_request and
 * await_response, and split_system_reply takes the status off the reply. A request is tied to its
 * answers by an eight-bit id registered in the transport's pending table, and a PendingRequest
 * guard travels with the response so that the entry is removed when the response goes away.
 */
#include "korvane/client/protocol.hpp"

#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::client {

namespace {

constexpr std::string_view kTarget = log::targets::kClientProtocol;

std::size_t payload_size(PayloadSlices payload) {
    std::size_t total = 0;
    for (auto slice : payload) total += slice.size();
    return total;
}

// The request key as the catalogue writes it ("0x1C00"), from the payload's first two bytes.
std::string key_text(PayloadSlices payload) {
    // The low byte comes first, so 00 1C gives 0x1C00. The two bytes may be spread over several
    // slices, and any that are missing count as zero.
    std::uint8_t key[2] = {};
    std::size_t have = 0;
    for (auto slice : payload) {
        for (auto byte : slice) {
            // Leaves only the current slice; each later one stops here at its first byte.
            if (have == 2) break;
            key[have++] = byte;
        }
    }
    return fmt::format("0x{:04X}", unsigned(key[0]) | (unsigned(key[1]) << 8));
}

// The request's next frame; none once its channel is closed. The link closes every request's
// channel when it ends (the pending-request table is closed), so a wait needs no second signal;
// frames already routed are still taken first.
rt::Async<std::optional<Frame>> next_frame(rt::Receiver<Frame>& frames,
                                           const rt::CancellationToken& token) {
    if (auto ready = frames.try_recv()) co_return std::move(*ready);
    if (token.is_cancelled()) co_return std::nullopt;
    co_return co_await frames.recv();
}

}  // namespace

PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
    // Without this check a self-move would release the very entry it has to keep.
    if (this != &other) {
        // The old entry goes first, while table_ and the ids still name it. Moving the table out
        // of other then leaves its release nothing to do, so a single guard owns the entry.
        release();
        table_ = std::move(other.table_);
        request_id_ = other.request_id_;
        serial_ = other.serial_;
    }
    return *this;
}

void PendingRequest::release() {
    // Ids repeat after 256 requests, so the serial is passed as well: the id alone does not
    // identify one request.
    if (table_) table_->remove(request_id_, serial_);
    // Makes a second release do nothing.
    table_.reset();
}

// Only prepares the request: it registers the id and builds the frame, which the caller still has
// to queue. Both checks come before the id counter and the table are touched, so a refused request
// leaves them as they were.
std::expected<SentRequest, ProtocolError> protocol_send_vectored(Transport& transport,
                                                                 PayloadSlices payload) {
    std::size_t total = payload_size(payload);
    if (total > kMaxRequestPayload) return std::unexpected(ProtocolError::payload_too_large(total));
    if (!transport.valid()) return std::unexpected(ProtocolError::closed());

    // Wraps from 255 to 0.
    std::uint8_t id = ++transport.next_request_id;
    auto [tx, rx] = rt::unbounded_channel<Frame>();
    // Registered before the frame is handed back, so the entry is there by the time a reply can
    // arrive.
    std::uint64_t serial = transport.pending_requests->insert(id, std::move(tx));
    // From here on a return or an exception removes the entry, until the guard moves into the
    // response.
    PendingRequest guard(transport.pending_requests, id, serial);

    // The cast keeps the value as long as kMaxRequestPayload, checked above, fits in 16 bits.
    auto header = PacketHeader::for_payload(std::uint16_t(total));
    header.request_id = id;
    KLOG_TRACE(kTarget, "protocol_send_vectored", {"header", header.debug()});

    auto head = header.bytes();
    Bytes frame(kHeaderSize + total);
    auto out = std::copy(head.begin(), head.end(), frame.begin());
    for (auto slice : payload) out = std::copy(slice.begin(), slice.end(), out);

    SentRequest sent{std::move(frame),
                     PendingResponse{transport.response_timeout, std::move(rx),
                                     transport.cancellation, std::move(guard), id}};
    return sent;
}

rt::Async<std::expected<PendingResponse, ProtocolError>> send_request(Transport& transport,
                                                                      PayloadSlices payload) {
    auto sent = protocol_send_vectored(transport, payload);
    if (!sent) co_return std::unexpected(sent.error());
    OutgoingFrame item;
    item.bytes = std::move(sent->frame);
    bool queued = co_await transport.outgoing.send(std::move(item));
    // Not queued: the write loop has ended. Returning releases the response, whose guard
    // removes the entry.
    if (!queued) co_return std::unexpected(ProtocolError::closed());
    co_return std::move(sent->response);
}

rt::Async<std::expected<Bytes, ProtocolError>> await_response(PendingResponse response,
                                                              InnerFrameHandler handler) {
    // The timeout starts anew for each frame: with a limit of 2 seconds, three inner frames and
    // then the reply, each a second apart, succeed after 4 seconds.
    for (;;) {
        std::optional<Frame> frame;
        if (response.response_timeout) {
            auto wait = next_frame(response.frames, response.cancellation);
            auto timed = co_await rt::with_timeout(*response.response_timeout, std::move(wait));
            if (!timed)
                co_return std::unexpected(ProtocolError::timeout(*response.response_timeout));
            frame = std::move(*timed);
        } else {
            frame = co_await next_frame(response.frames, response.cancellation);
        }
        if (!frame) co_return std::unexpected(ProtocolError::closed());

        KLOG_DEBUG(kTarget, "Received routed frame", {"request_id", response.request_id},
                   {"inner", frame->header.inner}, {"payload_len", frame->payload.size()});
        // Tested before inner, so a frame with both bits set ends the request.
        if (frame->header.overload) co_return std::unexpected(ProtocolError::overloaded());
        if (frame->header.inner) {
            // Without a handler inner frames are dropped; either way the wait goes on to the final
            // frame.
            if (handler) handler(frame->payload);
            continue;
        }
        co_return std::move(frame->payload);
    }
}

rt::Async<std::expected<Bytes, ProtocolError>> protocol_transfer_vectored(
    Transport& transport, PayloadSlices payload, InnerFrameHandler handler) {
    // The key and the length only: payloads carry secrets (Wi-Fi passwords), and logs leave
    // the machine.
    KLOG_DEBUG(kTarget, "protocol_transfer_vectored", {"key", key_text(payload)},
               {"payload_len", payload_size(payload)});
    auto pending = co_await send_request(transport, payload);
    if (!pending) co_return std::unexpected(pending.error());
    co_return co_await await_response(std::move(*pending), std::move(handler));
}

std::expected<Bytes, RequestError> split_system_reply(Bytes reply) {
    // A reply begins with two bytes: the first is the status, zero for success, and the second is
    // dropped unread. So 00 00 AA yields AA, 00 00 yields an empty body, and 03 00 becomes the
    // device error for status 3.
    if (reply.size() < 2) return std::unexpected(RequestError(ProtocolError::invalid_frame()));
    if (reply[0] != 0) return std::unexpected(RequestError(device_error_from_status(reply[0])));
    reply.erase(reply.begin(), reply.begin() + 2);
    return reply;
}

rt::Async<std::expected<Bytes, RequestError>> system_request(
    Transport& transport, SystemCommand command, std::optional<std::uint32_t> layout_hash,
    PayloadSlices arguments) {
    Command cmd(command);
    // Refuses only a known disagreement: with no hash, no table or no entry for this key the
    // request goes through.
    if (layout_hash && transport.request_layouts) {
        auto it = transport.request_layouts->find(cmd.key());
        if (it != transport.request_layouts->end() && it->second != *layout_hash) {
            co_return std::unexpected(RequestError(ProtocolError::layout_mismatch(cmd)));
        }
    }
    // The slices only view the key and the arguments, so both have to stay alive until
    // protocol_send_vectored has copied them into the frame.
    auto key = cmd.key_bytes();
    std::vector<std::span<const std::uint8_t>> slices;
    slices.reserve(arguments.size() + 1);
    slices.emplace_back(key);
    slices.insert(slices.end(), arguments.begin(), arguments.end());
    PayloadSlices payload(slices);
    auto reply = co_await protocol_transfer_vectored(transport, payload);
    if (!reply) co_return std::unexpected(RequestError(reply.error()));
    co_return split_system_reply(std::move(*reply));
}

}  // namespace korvane::client
