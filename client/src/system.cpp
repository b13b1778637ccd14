#include "korvane/client/system.hpp"

#include <zlib.h>

#include <algorithm>
#include <deque>

#include "korvane/client/protocol.hpp"
#include "korvane/core/bytes.hpp"

namespace korvane::client {

namespace {

using bytes::le32;

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    return std::uint32_t(crc32_z(0, bytes.data(), bytes.size()));
}

// A System request whose reply must come within `limit`.
rt::Async<std::expected<Bytes, RequestError>> bounded_system_request(
    Transport& transport, SystemCommand command, std::optional<std::uint32_t> layout_hash,
    PayloadSlices arguments, rt::Duration limit) {
    auto request = system_request(transport, command, layout_hash, arguments);
    auto outcome = co_await rt::with_timeout(limit, std::move(request));
    if (!outcome) co_return std::unexpected(RequestError(ProtocolError::timeout(limit)));
    co_return std::move(*outcome);
}

// A block of the image sent and not yet acknowledged.
struct AwaitedBlock {
    PendingResponse response;
    std::size_t length;
};

// When a firmware write last moved on: a block queued or a reply received. The write and its
// watchdog run on one strand, so they share it without a lock.
struct WriteActivity {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    void moved() { last = std::chrono::steady_clock::now(); }
};

// Ends once the write has not moved on for `limit`: a wait for room in the outgoing queue or
// for a block's reply has lasted that long. One timer for the whole write, not one per block.
rt::Async<void> stall_watch(const WriteActivity& activity, rt::Duration limit) {
    for (;;) {
        auto deadline = activity.last + limit;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return;
        co_await rt::sleep_for(deadline - now);
    }
}

// Sends the blocks in order, keeping at most `window` awaited, and takes the replies in sending
// order. Leaving it abandons the blocks still awaited: their guards remove their entries, and
// late replies are discarded by the read loop.
rt::Async<std::expected<void, RequestError>> write_blocks(Transport& transport,
                                                          std::span<const std::uint8_t> image,
                                                          std::size_t window,
                                                          const std::function<void(float)>& report,
                                                          WriteActivity& activity) {
    const auto key = Command(SystemCommand::WriteUpdateBlock).key_bytes();
    std::deque<AwaitedBlock> awaited;
    std::size_t next = 0;
    std::size_t written = 0;
    for (;;) {
        if (awaited.size() < window && next < image.size()) {
            std::size_t length = std::min(kUpdateBlockSize, image.size() - next);
            auto offset = le32(std::uint32_t(next));
            auto block = image.subspan(next, length);
            std::span<const std::uint8_t> parts[] = {key, offset, block};
            auto sent = co_await send_request(transport, parts);
            if (!sent) co_return std::unexpected(RequestError(sent.error()));
            activity.moved();
            AwaitedBlock entry{std::move(*sent), length};
            awaited.push_back(std::move(entry));
            next += length;
            continue;
        }
        if (awaited.empty()) co_return std::expected<void, RequestError>();

        auto oldest = std::move(awaited.front());
        awaited.pop_front();
        auto reply = co_await await_response(std::move(oldest.response));
        activity.moved();
        if (!reply) co_return std::unexpected(RequestError(reply.error()));
        auto body = split_system_reply(std::move(*reply));
        if (!body) co_return std::unexpected(body.error());
        written += oldest.length;
        if (report) report(static_cast<float>(written) / static_cast<float>(image.size()));
    }
}

}  // namespace

rt::Async<std::expected<std::uint8_t, RequestError>> prepare_update(
    Transport& transport, std::span<const std::uint8_t> image, std::array<std::uint8_t, 32> hmac,
    UpdateMode mode, rt::Duration limit) {
    std::array<std::uint8_t, 41> argument{};
    auto crc = le32(crc32_of(image));
    auto length = le32(std::uint32_t(image.size()));
    std::copy(crc.begin(), crc.end(), argument.begin());
    std::copy(hmac.begin(), hmac.end(), argument.begin() + 4);
    std::copy(length.begin(), length.end(), argument.begin() + 36);
    argument[40] = std::uint8_t(mode);

    std::span<const std::uint8_t> parts[] = {argument};
    auto body = co_await bounded_system_request(transport, SystemCommand::PrepareUpdate,
                                                std::nullopt, parts, limit);
    if (!body) co_return std::unexpected(body.error());
    if (body->empty() || (*body)[0] == 0) co_return std::uint8_t(1);
    co_return (*body)[0];
}

rt::Async<std::expected<void, RequestError>> write_firmware(Transport& transport,
                                                            std::span<const std::uint8_t> image,
                                                            std::optional<ImageHmac> hmac,
                                                            std::function<void(float)> progress,
                                                            UpdateTimeouts timeouts) {
    UpdateMode mode = !hmac             ? UpdateMode::NoHmac
                      : hmac->encrypted ? UpdateMode::EncryptedHmac
                                        : UpdateMode::Hmac;
    std::array<std::uint8_t, 32> hmac_bytes{};
    if (hmac) hmac_bytes = hmac->hmac;
    auto window = co_await prepare_update(transport, image, hmac_bytes, mode, timeouts.prepare);
    if (!window) co_return std::unexpected(window.error());

    WriteActivity activity;
    auto blocks = write_blocks(transport, image, *window, progress, activity);
    auto watch = stall_watch(activity, timeouts.block);
    auto outcome = co_await rt::first_of(std::move(blocks), std::move(watch), rt::Order::InOrder);
    if (outcome.index() == 1) {
        co_return std::unexpected(RequestError(ProtocolError::timeout(timeouts.block)));
    }
    co_return std::get<0>(std::move(outcome));
}

rt::Async<std::expected<void, RequestError>> finalise_update(Transport& transport,
                                                             rt::Duration limit) {
    PayloadSlices none;
    auto body = co_await bounded_system_request(transport, SystemCommand::FinaliseUpdate,
                                                std::nullopt, none, limit);
    if (!body) co_return std::unexpected(body.error());
    co_return std::expected<void, RequestError>();
}

rt::Async<std::expected<void, RequestError>> identify(Transport& transport, std::uint8_t argument) {
    std::uint8_t byte[1] = {argument};
    std::span<const std::uint8_t> parts[] = {byte};
    auto body = co_await system_request(transport, SystemCommand::Identify, kIdentifyLayout, parts);
    if (!body) co_return std::unexpected(body.error());
    co_return std::expected<void, RequestError>();
}

rt::Async<std::expected<void, RequestError>> restart(Transport transport, bool into_boot,
                                                     rt::Duration flush_limit) {
    auto key =
        Command(into_boot ? SystemCommand::RestartIntoBoot : SystemCommand::Restart).key_bytes();
    std::span<const std::uint8_t> parts[] = {key};
    auto transfer = protocol_transfer_vectored(transport, parts);
    auto outcome = co_await rt::with_timeout(kRestartReplyWait, std::move(transfer));
    // Silence or a lost link: the device is taken to be restarting. A reply must say yes;
    // otherwise the link is released (when this frame ends) and the refusal reported.
    if (outcome && *outcome) {
        auto body = split_system_reply(std::move(**outcome));
        if (!body) co_return std::unexpected(body.error());
    }
    auto flush = flush_transport(transport);
    co_await rt::with_timeout(flush_limit, std::move(flush));
    co_await shutdown_transport(transport);
    co_return std::expected<void, RequestError>();
}

}  // namespace korvane::client
