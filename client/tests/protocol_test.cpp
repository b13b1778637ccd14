// Requests and replies: ids, limits, inner and overloaded frames, the layout test, status bytes.

#include "korvane/client/protocol.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "korvane/client/system.hpp"
#include "memory_device.hpp"

namespace klog = korvane::log;
namespace rt = korvane::rt;
using namespace korvane::client;
using namespace korvane::client::testing;

namespace {

class ProtocolTest : public ::testing::Test {
  protected:
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

// A device that answers each request with the next scripted reply payload.
struct ScriptedReplies {
    std::mutex mutex;
    std::deque<Bytes> replies;
    std::vector<Bytes> requests;

    MemoryDevice::Handler handler() {
        return [this](MemoryDevice& device, const Frame& frame) {
            std::lock_guard lock(mutex);
            requests.push_back(frame.payload);
            if (replies.empty()) return;
            Bytes reply = std::move(replies.front());
            replies.pop_front();
            device.reply(frame.header.request_id, std::move(reply));
        };
    }
};

}  // namespace

TEST_F(ProtocolTest, IdsFollowOnAndWrapFrom255To0) {
    MemoryDevice device;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        link.next_request_id = 254;
        for (std::uint8_t expected : {255, 0, 1}) {
            auto pending = co_await send_echo(link);
            CO_ASSERT_TRUE(pending);
            EXPECT_EQ(pending->request_id, expected);
            auto seen = co_await device.next_request();
            CO_ASSERT_TRUE(seen);
            EXPECT_EQ(seen->header.request_id, expected) << "the id goes on the wire";
        }
    });
}

// Once the ids wrap round, a new request takes over the id of one still waiting. The older one
// ends with Closed; its guard must then leave the newer request's entry alone.
TEST_F(ProtocolTest, AfterTheIdsWrapTheOlderGuardLeavesTheNewerRequestsEntryAlone) {
    MemoryDevice device;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        std::deque<PendingResponse> waiting;
        for (int i = 0; i < 256; ++i) {
            auto pending = co_await send_echo(link);
            CO_ASSERT_TRUE(pending);
            waiting.push_back(std::move(*pending));
        }
        EXPECT_EQ(link.pending_requests->size(), 256u) << "256 distinct ids in flight";

        auto newer = co_await send_echo(link);
        CO_ASSERT_TRUE(newer);
        std::uint8_t id = newer->request_id;
        EXPECT_EQ(id, waiting.front().request_id) << "the 257th request reuses the first id";

        auto older = co_await await_response(std::move(waiting.front()));
        waiting.pop_front();
        CO_ASSERT_TRUE(!older);
        EXPECT_EQ(older.error(), ProtocolError::closed());
        CO_ASSERT_TRUE(link.pending_requests->contains(id));

        Bytes answer{0x42};
        device.reply(id, answer);
        auto reply = co_await await_response(std::move(*newer));
        CO_ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, answer);
    });
}

TEST_F(ProtocolTest, APayloadOverTheLimitIsRefusedWithoutUsingAnId) {
    MemoryDevice device;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        Bytes key{0x00, 0x01};
        Bytes largest(kMaxRequestPayload - 2, 0x33);
        std::span<const std::uint8_t> fits[] = {key, largest};
        auto sent = co_await send_request(link, fits);
        CO_ASSERT_TRUE(sent);
        auto written = co_await device.next_write();
        CO_ASSERT_TRUE(written);
        EXPECT_EQ(written->size(), 4192u);

        Bytes one_more{0x33};
        std::span<const std::uint8_t> too_large[] = {key, largest, one_more};
        auto refused = co_await send_request(link, too_large);
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(refused.error(), ProtocolError::payload_too_large(4189));
        EXPECT_EQ(refused.error().text(),
                  "The request payload is 4189 bytes, more than the 4188 a packet carries");
        EXPECT_EQ(refused.error().debug(), "PayloadTooLarge(4189)");
        EXPECT_EQ(link.pending_requests->size(), 1u) << "nothing was registered";

        auto next = co_await send_request(link, fits);
        CO_ASSERT_TRUE(next);
        EXPECT_EQ(next->request_id, std::uint8_t(sent->request_id + 1));
    });
}

TEST_F(ProtocolTest, InnerFramesAreSkippedAndLogged) {
    MemoryDevice device;
    klog::ScopedCapture capture;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto pending = co_await send_echo(link);
        CO_ASSERT_TRUE(pending);
        std::uint8_t id = pending->request_id;
        Bytes progress{1};
        Bytes done{0, 0, 7};
        device.reply(id, progress, /*inner=*/true);
        device.reply(id, progress, /*inner=*/true);
        device.reply(id, done);
        auto reply = co_await await_response(std::move(*pending));
        CO_ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, done);
    });
    auto routed = capture->records_with("Received routed frame");
    ASSERT_EQ(routed.size(), 3u);
    std::vector<std::string> inner;
    for (auto& r : routed) {
        EXPECT_EQ(r.level, klog::Level::Debug);
        EXPECT_EQ(r.target, "korvane_client::protocol");
        inner.push_back(r.field_text("inner"));
    }
    EXPECT_EQ(inner, (std::vector<std::string>{"true", "true", "false"}));
    EXPECT_EQ(routed[2].field_text("payload_len"), "3");
}

TEST_F(ProtocolTest, TheOverloadBitFailsTheRequestBeforeTheInnerTest) {
    MemoryDevice device;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto pending = co_await send_echo(link);
        CO_ASSERT_TRUE(pending);
        Bytes empty;
        device.reply(pending->request_id, empty, /*inner=*/true, /*overload=*/true);
        auto reply = co_await await_response(std::move(*pending));
        CO_ASSERT_TRUE(!reply);
        EXPECT_EQ(reply.error(), ProtocolError::overloaded());
        EXPECT_EQ(reply.error().text(), "Header overload bit was set");
    });
}

TEST_F(ProtocolTest, StatusBytesMapToBodiesAndDeviceErrors) {
    struct Case {
        Bytes reply;
        std::expected<Bytes, RequestError> result;
    };
    const RequestError invalid_frame(ProtocolError::invalid_frame());
    const std::vector<Case> cases = {
        {{0, 0}, Bytes{}},
        {{0, 0xEE, 1, 2}, Bytes{1, 2}},
        {{0}, std::unexpected(invalid_frame)},
        {{}, std::unexpected(invalid_frame)},
        {{1, 0}, std::unexpected(DeviceErrorCode::InvalidRequest)},
        {{2, 0}, std::unexpected(DeviceErrorCode::InvalidTimestampUpdate)},
        {{24, 0}, std::unexpected(DeviceErrorCode::NetworkSsidInvalid)},
        {{25, 0}, std::unexpected(DeviceErrorCode::InvalidRequest)},
        {{100, 0}, std::unexpected(DeviceErrorCode::InvalidRequest)},
        {{253, 0}, std::unexpected(DeviceErrorCode::InvalidRequest)},
        {{254, 0, 7}, std::unexpected(DeviceErrorCode::Locked)},
        {{255, 0}, std::unexpected(DeviceErrorCode::Unsupported)},
    };
    ScriptedReplies script;
    MemoryDevice device;
    for (auto& c : cases) script.replies.push_back(c.reply);
    device.serve(runtime, script.handler());
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        for (const auto& c : cases) {
            PayloadSlices none;
            auto result =
                co_await system_request(link, SystemCommand::GetHeapStats, std::nullopt, none);
            EXPECT_EQ(result, c.result) << "reply of " << c.reply.size() << " bytes, status "
                                        << (c.reply.empty() ? -1 : c.reply[0]);
        }
    });
    ASSERT_EQ(script.requests.size(), cases.size());
    EXPECT_EQ(script.requests[0], (Bytes{0x00, 26})) << "the key: service 0, then the command";
}

TEST(DeviceErrorCode, EveryNonZeroStatusIsACode) {
    for (int status = 1; status <= 255; ++status) {
        auto code = device_error_from_status(std::uint8_t(status));
        bool known = (status >= 2 && status <= 24) || status >= 254;
        EXPECT_EQ(int(code), known ? status : 1) << "status " << status;
    }
}

TEST_F(ProtocolTest, TheLayoutTestRefusesOnlyADifferentHashAndSendsNothing) {
    ScriptedReplies script;
    MemoryDevice device;
    for (int i = 0; i < 5; ++i) script.replies.push_back(Bytes{0, 0});
    device.serve(runtime, script.handler());
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto sent = co_await identify(link, 10);  // no table: sent
        EXPECT_TRUE(sent);
        link.request_layouts = RequestLayouts{{0x0300, 1}};
        sent = co_await identify(link, 10);  // the table lacks the key: sent
        EXPECT_TRUE(sent);
        link.request_layouts = RequestLayouts{{0x1E00, kIdentifyLayout}};
        sent = co_await identify(link, 10);  // same hash: sent
        EXPECT_TRUE(sent);

        link.request_layouts = RequestLayouts{{0x1E00, 0x12345678}, {0x0300, 0x1}};
        std::uint8_t last_id = link.next_request_id;
        auto refused = co_await identify(link, 10);
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(refused.error(),
                  RequestError(ProtocolError::layout_mismatch(SystemCommand::Identify)));
        EXPECT_EQ(refused.error().debug(), "Protocol(LayoutMismatch(System(Identify)))");
        EXPECT_EQ(refused.error().text(),
                  "The device's firmware lays out System(Identify) differently from this "
                  "software, so it wasn't sent. Update the firmware and this software to "
                  "versions that match");
        EXPECT_EQ(link.next_request_id, last_id) << "no id was used";

        // A request without an expected hash is never tested.
        PayloadSlices none;
        auto unchecked =
            co_await system_request(link, SystemCommand::GetVersions, std::nullopt, none);
        EXPECT_TRUE(unchecked);
    });
    ASSERT_EQ(script.requests.size(), 4u) << "the refused request was not sent";
    EXPECT_EQ(script.requests[0], (Bytes{0x00, 0x1E, 10}));
    EXPECT_EQ(script.requests[3], (Bytes{0x00, 0x03}));
}
