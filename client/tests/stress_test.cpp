// Many short-lived links with requests in flight: every request ends, nothing leaks or races
// (run under the asan and tsan presets).

#include <gtest/gtest.h>

#include "korvane/client/protocol.hpp"
#include "memory_device.hpp"

namespace rt = korvane::rt;
using namespace korvane::client;
using namespace korvane::client::testing;

namespace {

using Outcome = std::expected<Bytes, ProtocolError>;

// Sends three requests, then (when it owns the link) releases it, then awaits the replies.
rt::Async<std::vector<Outcome>> requests_in_flight(Transport* borrowed,
                                                   std::optional<Transport> owned) {
    Transport& link = owned ? *owned : *borrowed;
    std::vector<Outcome> outcomes;
    std::vector<PendingResponse> pending;
    for (std::uint8_t i = 0; i < 3; ++i) {
        Bytes payload{0x00, 0x01, i};
        std::span<const std::uint8_t> parts[] = {payload};
        auto sent = co_await send_request(link, parts);
        if (!sent) {
            outcomes.push_back(std::unexpected(sent.error()));
            continue;
        }
        pending.push_back(std::move(*sent));
    }
    owned.reset();
    for (auto& p : pending) outcomes.push_back(co_await await_response(std::move(p)));
    co_return outcomes;
}

rt::Async<void> shut_down(Transport* link) {
    co_await shutdown_transport(*link);
}

}  // namespace

TEST(TransportStress, AThousandStartsAndShutdownsWithRequestsInFlight) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    std::size_t answered = 0;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        MemoryDevice device;
        if (cycle % 3 == 0) {
            device.serve(runtime, [](MemoryDevice& d, const Frame& f) {
                d.reply(f.header.request_id, f.payload);
            });
        }
        std::optional<Transport> link(device.start(runtime));
        rt::Task<std::vector<Outcome>> requests;
        if (cycle % 2 == 0) {
            requests = runtime.spawn(requests_in_flight(&*link, std::nullopt));
            auto shutdown = runtime.block_on(shut_down(&*link));
            ASSERT_TRUE(shutdown.has_value());
        } else {
            requests = runtime.spawn(requests_in_flight(nullptr, std::move(*link)));
        }
        auto outcomes = requests.join_for(kGuard);
        ASSERT_TRUE(outcomes) << "cycle " << cycle << ": a request never ended";
        ASSERT_TRUE(outcomes->has_value());
        ASSERT_EQ(outcomes->value().size(), 3u);
        for (const auto& o : outcomes->value()) {
            if (o) {
                ++answered;
                continue;
            }
            ASSERT_EQ(o.error(), ProtocolError::closed()) << "cycle " << cycle;
        }
        if (cycle % 2 == 0) {
            // shutdown_transport returned only once both loops had released the reader and writer.
            ASSERT_TRUE(device.reader_released.is_cancelled()) << "cycle " << cycle;
            ASSERT_TRUE(device.writer_released.is_cancelled()) << "cycle " << cycle;
        } else {
            // Releasing the link waits for nothing; the loops end on their own soon after.
            ASSERT_TRUE(wait_cancelled(runtime, device.reader_released)) << "cycle " << cycle;
            ASSERT_TRUE(wait_cancelled(runtime, device.writer_released)) << "cycle " << cycle;
        }
    }
    RecordProperty("answered", int(answered));
}
