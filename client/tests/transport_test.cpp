// The link over an in-memory device: framing, routing, flush, shutdown and release.

#include "korvane/client/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "korvane/client/protocol.hpp"
#include "memory_device.hpp"

namespace klog = korvane::log;
namespace rt = korvane::rt;
using namespace korvane::client;
using namespace korvane::client::testing;
using klog::Level;

namespace {

// Log target the transport's records are expected to carry. Tests compare it as plain text, so
// renaming the target in the client has to be matched here.
constexpr auto kTransportTarget = "korvane_client::transport";

// GoogleTest builds a new fixture for each test, so no two tests share a runtime. As a fixture
// member it also outlives the locals of a test body: devices and links declared there are
// destroyed while the runtime still exists.
class TransportTest : public ::testing::Test {
  protected:
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

// Copies out the records of exactly the given level; higher levels are not included. An empty
// result lets a test state that nothing was logged at that level.
std::vector<klog::CaptureSink::Record> records_at(const klog::ScopedCapture& capture, Level level) {
    std::vector<klog::CaptureSink::Record> out;
    for (auto& r : capture->records()) {
        if (r.level == level) out.push_back(r);
    }
    return out;
}

}  // namespace

// ---- framing

TEST(DecodeFrame, WaitsForWholeFramesAndCutsThemOffTheFront) {
    // A header takes four bytes: version and flags, request id, then the length with its low byte
    // first. Three bytes must therefore leave the decoder waiting, without an error.
    Bytes buffer{0x01, 0x07, 0x00};
    EXPECT_FALSE(decode_frame(buffer)) << "3 bytes are no header";
    // The fourth byte completes a header whose length is 0, so the frame is whole at once: no
    // payload is awaited and the buffer ends up empty.
    buffer.push_back(0x00);
    auto empty = decode_frame(buffer);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->header.request_id, 7);
    EXPECT_TRUE(empty->payload.empty());
    EXPECT_TRUE(buffer.empty());

    // Flags are kept as received; bits 6-7 are ignored; the rest stays for the next frame.
    buffer = {0xF1, 0x09, 0x02, 0x00, 0xAA, 0xBB, 0x01};
    // In 0xF1 the low four bits are version 1 and all the bits above them are set. The length
    // bytes 02 00 mean 2, so AA BB is the payload and the last 01 is already the start of another
    // header.
    auto frame = decode_frame(buffer);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->header.inner);
    EXPECT_TRUE(frame->header.overload);
    EXPECT_EQ(frame->payload, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(buffer, Bytes{0x01});
}

// Guards the length arithmetic at its upper end. Header and payload together take 4 + 65535 =
// 65539 bytes, which does not fit in 16 bits: a sum cut to 16 bits would give 3 and make the frame
// look complete far too early.
TEST(DecodeFrame, TheLargestLengthWaitsForAllItsBytes) {
    Bytes buffer{0x01, 0x00, 0xFF, 0xFF};
    // One payload byte short of the announced 65535, so the decoder still has to wait.
    buffer.resize(4 + 65534, 0x5A);
    EXPECT_FALSE(decode_frame(buffer));
    buffer.push_back(0x5A);
    auto frame = decode_frame(buffer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload.size(), 65535u);
}

TEST(DecodeFrame, AWrongVersionDiscardsTheWholeBuffer) {
    klog::ScopedCapture capture;
    // Two bare headers of four bytes each, the first with version 2. The logged count of 8 covers
    // the bad header as well as what follows it.
    Bytes buffer{0x02, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00};
    EXPECT_FALSE(decode_frame(buffer));
    EXPECT_TRUE(buffer.empty()) << "the valid frame behind the bad header goes too";
    auto errors = capture->records_with("Discarding data with the wrong packet version");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, Level::Error);
    EXPECT_EQ(errors[0].target, kTransportTarget);
    EXPECT_EQ(errors[0].field_text("version"), "2");
    EXPECT_EQ(errors[0].field_text("discarded"), "8");
}

// The read loop's buffer: whatever the chunks, the same frames; and cutting a large chunk of
// small frames moves no bytes (taking them off the front one frame at a time made the cost
// quadratic: seconds for 1 MiB of small frames in one chunk).
TEST(FrameBuffer, CutsTheSameFramesWhateverTheChunksAndMovesOnlyPartialFrames) {
    // Payload lengths cycle through 0 to 6, so seven frames take 7 * 4 + 21 = 49 bytes and the
    // stream holds roughly 150,000 frames. Ids wrap at 256, which is harmless because they are
    // compared by position.
    Bytes stream;
    std::vector<std::uint8_t> ids;
    for (std::size_t i = 0; stream.size() < (1u << 20); ++i) {
        auto id = static_cast<std::uint8_t>(i);
        PacketHeader header;
        header.request_id = id;
        Bytes payload(i % 7, static_cast<std::uint8_t>(i));
        // The header's length is never set here: encode_frame takes it from the payload.
        auto bytes = encode_frame(header, payload);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        ids.push_back(id);
    }
    // The whole stream at once, a mid-sized chunk that mostly ends inside a frame, and 3 bytes,
    // which is less than a header, so no frame ever arrives within a single chunk.
    for (std::size_t chunk : {stream.size(), std::size_t{5128}, std::size_t{3}}) {
        SCOPED_TRACE(chunk);
        FrameBuffer buffer;
        std::vector<std::uint8_t> seen;
        std::size_t partial_bytes = 0;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            auto piece = std::span<const std::uint8_t>(stream).subspan(
                at, std::min(chunk, stream.size() - at));
            buffer.append(piece);
            while (auto frame = buffer.next()) {
                // Before the push, seen.size() is the index of this frame, so the expected payload
                // length is the same i % 7 that built it.
                ASSERT_EQ(frame->payload.size(), seen.size() % 7);
                seen.push_back(frame->header.request_id);
            }
            // Adds up what is left after each chunk has been drained. That is the budget for
            // moves: each unfinished piece may be moved once to join the next chunk.
            partial_bytes += buffer.size();
        }
        EXPECT_EQ(seen, ids);
        EXPECT_EQ(buffer.size(), 0u);
        // With the whole stream as one chunk nothing is left over, the budget is 0, and so the
        // buffer may not move a single byte.
        EXPECT_LE(buffer.bytes_moved(), partial_bytes) << "only partial frames ever move";
    }
}

TEST(FrameBuffer, AWrongVersionDiscardsEverythingBufferedAsDecodeFrameDoes) {
    klog::ScopedCapture capture;
    FrameBuffer buffer;
    // Twelve bytes: a good frame with id 1, a version-2 header, and a good frame with id 2. The
    // first frame is already handed out when the bad header is met, so 12 - 4 = 8 bytes are
    // discarded.
    buffer.append(Bytes{0x01, 0x01, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00});
    ASSERT_TRUE(buffer.next());
    EXPECT_FALSE(buffer.next());
    EXPECT_EQ(buffer.size(), 0u) << "the valid frame behind the bad header goes too";
    auto errors = capture->records_with("Discarding data with the wrong packet version");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].field_text("discarded"), "8");
    // The discard leaves no lasting error state: a frame appended afterwards decodes normally.
    buffer.append(Bytes{0x01, 0x03, 0x00, 0x00});
    auto after = buffer.next();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->header.request_id, 3);
}

TEST(PacketHeader, DebugFormNamesTheFieldsInOrder) {
    // for_payload fills in the length, and the id is set separately. In the wire form below, 03 00
    // is that length with its low byte first.
    auto h = PacketHeader::for_payload(3);
    h.request_id = 7;
    EXPECT_EQ(
        h.debug(),
        "PacketHeader { version: 1, inner: false, overload: false, request_id: 7, length: 3 }");
    EXPECT_EQ(h.bytes(), (std::array<std::uint8_t, 4>{0x01, 0x07, 0x03, 0x00}));
}

// ---- routing

TEST_F(TransportTest, SplitAndCoalescedFramesAreRoutedInOrder) {
    MemoryDevice device;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);

        // An inner frame and the final frame in one read: both routed, in order.
        auto first = co_await send_echo(link);
        // GoogleTest's own ASSERT macros leave with a plain return, which a coroutine may not
        // contain. Bodies passed to run therefore use the CO_ASSERT form.
        CO_ASSERT_TRUE(first);
        auto seen = co_await device.next_request();
        CO_ASSERT_TRUE(seen);
        PacketHeader inner;
        // The link chooses the id, so the answer has to copy it from the request the device
        // received; a made-up id would not be routed to this request.
        inner.request_id = seen->header.request_id;
        inner.inner = true;
        PacketHeader last;
        last.request_id = seen->header.request_id;
        Bytes inner_payload{1, 2, 3};
        Bytes last_payload{4, 5};
        Bytes both = encode_frame(inner, inner_payload);
        Bytes final_frame = encode_frame(last, last_payload);
        both.insert(both.end(), final_frame.begin(), final_frame.end());
        device.send_bytes(both);
        std::vector<Bytes> inner_seen;
        // The handler copies the bytes out of the span, so that the check after the reply does not
        // depend on the span still being valid.
        InnerFrameHandler collect = [&](std::span<const std::uint8_t> p) {
            inner_seen.emplace_back(p.begin(), p.end());
        };
        auto reply = co_await await_response(std::move(*first), collect);
        CO_ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, last_payload);
        // The final frame goes to the caller of await_response only; the handler must have seen
        // just the inner one.
        EXPECT_EQ(inner_seen, std::vector<Bytes>{inner_payload});

        // One frame over three reads, with an empty read between: routed once whole.
        auto second = co_await send_echo(link);
        CO_ASSERT_TRUE(second);
        seen = co_await device.next_request();
        CO_ASSERT_TRUE(seen);
        Bytes payload{9, 8, 7, 6, 5};
        Bytes frame = encode_frame(seen->header, payload);
        // The frame is 9 bytes long, 4 of header and 5 of payload, cut into 2, 4 and 3. The first
        // cut falls inside the header and the second inside the payload. The empty read between
        // them must not count as the end of the stream.
        device.send_bytes(Bytes(frame.begin(), frame.begin() + 2));
        device.send_bytes(Bytes{});
        device.send_bytes(Bytes(frame.begin() + 2, frame.begin() + 6));
        device.send_bytes(Bytes(frame.begin() + 6, frame.end()));
        auto split = co_await await_response(std::move(*second));
        CO_ASSERT_TRUE(split);
        EXPECT_EQ(*split, payload);
    });
}

TEST_F(TransportTest, ABadVersionDiscardsTheBufferAndTheLinkGoesOn) {
    MemoryDevice device;
    klog::ScopedCapture capture;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto pending = co_await send_echo(link);
        CO_ASSERT_TRUE(pending);
        auto seen = co_await device.next_request();
        CO_ASSERT_TRUE(seen);
        std::uint8_t id = seen->header.request_id;

        // A version-2 header, then the request's valid reply in the same read: both go.
        Bytes chunk{0x02, id, 0x00, 0x00};
        PacketHeader valid;
        valid.request_id = id;
        // A distinct payload for the frame that must vanish. If it were routed, the request would
        // finish with 0xDD instead of 0x0C. The read is 4 + 4 + 1 = 9 bytes, the count logged as
        // discarded.
        Bytes dropped{0xDD};
        Bytes frame = encode_frame(valid, dropped);
        chunk.insert(chunk.end(), frame.begin(), frame.end());
        device.send_bytes(chunk);
        // The next valid frame starts afresh and reaches the request.
        Bytes kept{0x0C};
        device.reply(id, kept);
        auto reply = co_await await_response(std::move(*pending));
        CO_ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, kept);
    });
    auto errors = capture->records_with("Discarding data with the wrong packet version");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].field_text("version"), "2");
    EXPECT_EQ(errors[0].field_text("discarded"), "9");
    // Shows that neither reply missed its request: had the 0xDD frame been routed, the later one
    // would have found nothing pending and caused a warning.
    EXPECT_TRUE(records_at(capture, Level::Warn).empty());
}

TEST_F(TransportTest, AFrameForAnUnknownIdWarnsAndTheLinkGoesOn) {
    MemoryDevice device;
    klog::ScopedCapture capture;
    std::uint8_t stray = 0;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto pending = co_await send_echo(link);
        CO_ASSERT_TRUE(pending);
        auto seen = co_await device.next_request();
        CO_ASSERT_TRUE(seen);
        // The cast wraps modulo 256, for example 200 + 100 = 300 becomes 44. Adding 100 can never
        // give the original id again, and no other request is pending.
        stray = std::uint8_t(seen->header.request_id + 100);
        Bytes junk{1};
        // The stray frame goes first on purpose. Frames are routed in order, so once the real
        // answer has arrived the warning has been logged, and the check after run needs no
        // waiting.
        device.reply(stray, junk);
        Bytes answer{2};
        device.reply(seen->header.request_id, answer);
        auto reply = co_await await_response(std::move(*pending));
        CO_ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, answer);
    });
    auto warns = capture->records_with("No pending request for response, discarding");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, Level::Warn);
    EXPECT_EQ(warns[0].target, kTransportTarget);
    EXPECT_EQ(warns[0].field_text("request_id"), std::to_string(stray));
}

TEST_F(TransportTest, ThreeRequestsAnsweredInReverseOrderEachGetTheirOwnReply) {
    MemoryDevice device;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        std::vector<PendingResponse> pending;
        std::vector<std::uint8_t> ids;
        for (std::uint8_t i = 0; i < 3; ++i) {
            Bytes request{0x00, 0x01, i};
            auto sent = co_await send_payload(link, request);
            CO_ASSERT_TRUE(sent);
            pending.push_back(std::move(*sent));
            // Taking each request off the device before sending the next ties ids[i] to
            // pending[i].
            auto seen = co_await device.next_request();
            CO_ASSERT_TRUE(seen);
            EXPECT_EQ(seen->payload, request);
            ids.push_back(seen->header.request_id);
        }
        // The index is signed because the loop ends by going below zero; an unsigned one would
        // wrap and never stop.
        for (int i = 2; i >= 0; --i) {
            Bytes answer{std::uint8_t(0xA0 + i)};
            device.reply(ids[i], answer);
        }
        // Awaiting in sending order while the replies come in reverse means that the replies to
        // requests 2 and 1 must be kept until somebody asks for them.
        for (std::uint8_t i = 0; i < 3; ++i) {
            auto reply = co_await await_response(std::move(pending[i]));
            CO_ASSERT_TRUE(reply);
            EXPECT_EQ(*reply, Bytes{std::uint8_t(0xA0 + i)});
        }
    });
}

TEST_F(TransportTest, AnAbandonedRequestsLateReplyIsDiscarded) {
    MemoryDevice device;
    klog::ScopedCapture capture;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        std::uint8_t id = 0;
        {
            // Leaving this block destroys the pending response without awaiting it, which is how a
            // caller gives a request up. The id is copied out first because it is needed
            // afterwards.
            auto abandoned = co_await send_echo(link);
            CO_ASSERT_TRUE(abandoned);
            id = abandoned->request_id;
            EXPECT_TRUE(link.pending_requests->contains(id));
        }
        EXPECT_FALSE(link.pending_requests->contains(id)) << "its guard removed the entry";
        // The next request gets the next id and its own reply.
        auto next = co_await send_echo(link);
        CO_ASSERT_TRUE(next);
        // The cast lets the comparison hold when the id wraps from 255 to 0. It also shows that an
        // abandoned id is not handed out again right away, so the late reply cannot be taken for
        // the new request's.
        EXPECT_EQ(next->request_id, std::uint8_t(id + 1));
        Bytes late{1};
        device.reply(id, late);
        Bytes answer{2};
        device.reply(next->request_id, answer);
        auto reply = co_await await_response(std::move(*next));
        CO_ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, answer);
    });
    EXPECT_EQ(capture->records_with("No pending request for response, discarding").size(), 1u);
}

TEST_F(TransportTest, AResponseTimeoutBoundsEachWaitForAFrame) {
    MemoryDevice device;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        // The device never answers in this test, so the limit set here is what ends the wait. The
        // error carries the configured duration, not a measured one.
        link.response_timeout = std::chrono::milliseconds(50);
        auto reply = co_await transfer_echo(link);
        CO_ASSERT_TRUE(!reply);
        EXPECT_EQ(reply.error(), ProtocolError::timeout(std::chrono::milliseconds(50)));
        EXPECT_EQ(reply.error().text(), "No response from the device within 50ms");
    });
}

// ---- flush, shutdown, release, failures

TEST_F(TransportTest, FlushReturnsOnlyAfterEarlierFramesAreWritten) {
    // With gated writes the device holds every frame until permit_write is called, so the test
    // decides when each one counts as written.
    MemoryDevice device(/*gated_writes=*/true);
    auto link = device.start(runtime);
    run(runtime, [&]() -> rt::Async<void> {
        auto a = co_await send_echo(link);
        auto b = co_await send_echo(link);
        // Both sends finish while no write has been permitted, so a send waits only until its
        // frame is queued.
        CO_ASSERT_TRUE(a && b);
    });
    // The link is passed as a parameter because parameters are stored in the coroutine itself,
    // while captures would stay in the lambda object.
    auto flush = [](Transport* t) -> rt::Async<void> { co_await flush_transport(*t); };
    auto flushing = runtime.spawn(flush(&link));
    // An empty result means the task was still running after 50 ms. A flush that ignored the held
    // frames would finish within that time.
    EXPECT_FALSE(flushing.join_for(50ms)) << "both frames are still held by the writer";
    device.permit_write();
    EXPECT_FALSE(flushing.join_for(50ms)) << "one frame is still held by the writer";
    device.permit_write();
    ASSERT_TRUE(flushing.join_for(kGuard));
    auto writes = device.writes_so_far();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_FALSE(writes[0].empty());
    EXPECT_FALSE(writes[1].empty());
    EXPECT_TRUE(writes[2].empty()) << "the flush reached the writer after both frames";

    // Once the write loop has ended, a flush returns at once.
    run(runtime, [&]() -> rt::Async<void> {
        // After the shutdown no loop is left to confirm a flush, so flush_transport has to notice
        // this instead of waiting.
        co_await shutdown_transport(link);
        co_await flush_transport(link);
    });
}

TEST_F(TransportTest, ShutdownEndsAWaitingRequestWithClosedAndASecondShutdownIsHarmless) {
    MemoryDevice device;
    klog::ScopedCapture capture;
    auto link = device.start(runtime);
    // The request is written (so it waits for its reply) before the link is shut down.
    auto waiting = runtime.spawn(transfer_echo(link));
    run(runtime, [&]() -> rt::Async<void> {
        // Receiving the request here proves that it was written, so the shutdown meets a request
        // that is waiting for its reply and not one still in the queue.
        auto seen = co_await device.next_request();
        CO_ASSERT_TRUE(seen);
        co_await shutdown_transport(link);
    });
    // Three layers are unwrapped: the join came in time, the task produced a result, and that
    // result is itself an expected, here holding the error.
    auto outcome = waiting.join_for(kGuard);
    ASSERT_TRUE(outcome && outcome->has_value());
    ASSERT_FALSE(outcome->value());
    EXPECT_EQ(outcome->value().error(), ProtocolError::closed());
    // Checked without waiting, because shutdown_transport returns only after both loops have ended
    // and let go of their halves of the device.
    EXPECT_TRUE(device.reader_released.is_cancelled()) << "the loops released the reader";
    EXPECT_TRUE(device.writer_released.is_cancelled()) << "the loops released the writer";
    EXPECT_FALSE(link.read_task);
    EXPECT_FALSE(link.write_task);

    run(runtime, [&]() -> rt::Async<void> {
        // The tasks are already gone, so this call has nothing to stop. It still logs its message,
        // hence the two records counted below.
        co_await shutdown_transport(link);
        auto later = co_await transfer_echo(link);
        CO_ASSERT_TRUE(!later);
        EXPECT_EQ(later.error(), ProtocolError::closed());
    });
    auto shutdowns = capture->records_with("Shutting down transport");
    ASSERT_EQ(shutdowns.size(), 2u);
    EXPECT_EQ(shutdowns[0].level, Level::Debug);
    EXPECT_EQ(shutdowns[0].target, kTransportTarget);
}

TEST_F(TransportTest, ReleasingATransportStopsBothLoopsWithoutWaiting) {
    MemoryDevice device;
    klog::ScopedCapture capture;
    // Declared outside the inner block because the task has to outlive the link and report how its
    // wait ended.
    rt::Task<std::expected<Bytes, ProtocolError>> waiting;
    {
        auto link = device.start(runtime);
        // Once sent, the request no longer touches the link it waits on.
        waiting = runtime.spawn(transfer_echo(link));
        run(runtime, [&]() -> rt::Async<void> {
            // The block must not end before the request has reached the device; until then the
            // spawned task may still be using the link.
            auto seen = co_await device.next_request();
            CO_ASSERT_TRUE(seen);
        });
    }
    EXPECT_EQ(capture->records_with("Dropping transport").size(), 1u);
    // Destroying the link does not join its loops, so the releases may come a little later and are
    // waited for here, unlike after a shutdown.
    EXPECT_TRUE(wait_cancelled(runtime, device.reader_released));
    EXPECT_TRUE(wait_cancelled(runtime, device.writer_released));
    auto outcome = waiting.join_for(kGuard);
    ASSERT_TRUE(outcome && outcome->has_value());
    ASSERT_FALSE(outcome->value());
    EXPECT_EQ(outcome->value().error(), ProtocolError::closed());
}

TEST_F(TransportTest, AReadErrorClosesTheLinkForEveryRequest) {
    MemoryDevice device;
    klog::ScopedCapture capture;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto pending = co_await send_echo(link);
        CO_ASSERT_TRUE(pending);
        // A failing read ends the read loop, and that has to reach both the waiting request and
        // the write loop, which has no error of its own.
        device.fail_read("the device was unplugged");
        auto reply = co_await await_response(std::move(*pending));
        CO_ASSERT_TRUE(!reply);
        EXPECT_EQ(reply.error(), ProtocolError::closed());
        // Both loops end by themselves; the write loop saw the cancellation.
        co_await link.read_task->async_join();
        co_await link.write_task->async_join();
        auto later = co_await transfer_echo(link);
        CO_ASSERT_TRUE(!later);
        EXPECT_EQ(later.error(), ProtocolError::closed());
    });
    auto errors = capture->records_with("Transport read error: the device was unplugged");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, Level::Error);
    // The joins inside the coroutine make this check reliable: the write loop has finished, and
    // its message shows it stopped through the cancellation.
    EXPECT_EQ(capture->records_with("Write loop shutting down (cancelled)").size(), 1u);
}

TEST_F(TransportTest, AWriteErrorClosesTheLinkAndDropsQueuedFrames) {
    // The gate keeps both frames unwritten until the failure is injected, so one write fails while
    // the other frame is still queued.
    MemoryDevice device(/*gated_writes=*/true);
    klog::ScopedCapture capture;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto first = co_await send_echo(link);
        auto second = co_await send_echo(link);
        CO_ASSERT_TRUE(first && second);
        device.fail_write("the endpoint stalled");
        auto reply = co_await await_response(std::move(*first));
        CO_ASSERT_TRUE(!reply);
        EXPECT_EQ(reply.error(), ProtocolError::closed());
        // Both loops are joined before the device's writes are read, so no late write can slip
        // past the check.
        co_await link.write_task->async_join();
        co_await link.read_task->async_join();
        EXPECT_TRUE(device.writes_so_far().empty()) << "nothing was written";
    });
    EXPECT_EQ(capture->records_with("Transport write error: the endpoint stalled").size(), 1u);
    // The mirror image of a read error: here the write loop fails and the read loop is the one
    // that gets cancelled.
    EXPECT_EQ(capture->records_with("Read loop shutting down (cancelled)").size(), 1u);
}
