// Firmware writing, Restart and Identify against an in-memory device.

#include "korvane/client/system.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "korvane/client/protocol.hpp"
#include "memory_device.hpp"

namespace klog = korvane::log;
namespace rt = korvane::rt;
using namespace korvane::client;
using namespace korvane::client::testing;

namespace {

std::uint32_t le32_at(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) |
           (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
}

Bytes pattern(std::size_t size) {
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = std::uint8_t((i * 7 + i / 251) & 0xFF);
    return image;
}

// The device half of a firmware update. It rebuilds the image from the WriteUpdateBlock
// payloads and holds its replies until `hold` blocks are unanswered (or the whole image has
// come), so that a host that keeps fewer in flight than that would stall.
struct FirmwareDevice {
    std::optional<Bytes> prepare_body = Bytes{4};  // none: PrepareUpdate is never answered
    std::size_t hold = 1;
    std::optional<std::size_t> failing_block;  // answered with `failing_status`
    std::uint8_t failing_status = 10;
    std::optional<std::size_t> silent_from_block;  // blocks from here on are never answered

    std::mutex mutex;
    Bytes prepare_argument;
    Bytes image;
    std::vector<std::uint32_t> offsets;
    std::size_t expected_length = 0;
    std::size_t max_unanswered = 0;
    int finalised = 0;

    MemoryDevice::Handler handler() {
        return [this](MemoryDevice& device, const Frame& frame) { handle(device, frame); };
    }

  private:
    struct Unanswered {
        std::uint8_t id;
        std::uint8_t status;
    };
    std::deque<Unanswered> unanswered_;

    void handle(MemoryDevice& device, const Frame& frame) {
        std::lock_guard lock(mutex);
        const auto& p = frame.payload;
        std::uint8_t id = frame.header.request_id;
        switch (SystemCommand(p.at(1))) {
            case SystemCommand::PrepareUpdate:
                prepare_argument.assign(p.begin() + 2, p.end());
                expected_length = le32_at(p, 2 + 36);
                if (prepare_body) device.reply_status(id, 0, *prepare_body);
                break;
            case SystemCommand::WriteUpdateBlock: {
                std::size_t index = offsets.size();
                offsets.push_back(le32_at(p, 2));
                EXPECT_EQ(offsets.back(), image.size()) << "blocks come in order";
                image.insert(image.end(), p.begin() + 6, p.end());
                if (silent_from_block && index >= *silent_from_block) break;
                std::uint8_t status = failing_block == index ? failing_status : 0;
                unanswered_.push_back({id, status});
                max_unanswered = std::max(max_unanswered, unanswered_.size());
                while (!unanswered_.empty() &&
                       (unanswered_.size() >= hold || image.size() == expected_length)) {
                    device.reply_status(unanswered_.front().id, unanswered_.front().status);
                    unanswered_.pop_front();
                }
                break;
            }
            case SystemCommand::FinaliseUpdate:
                ++finalised;
                device.reply_status(id, 0);
                break;
            default:
                ADD_FAILURE() << "unexpected command " << int(p.at(1));
        }
    }
};

class SystemTest : public ::testing::Test {
  protected:
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    // Short enough that a stall fails the test quickly, long enough never to fire by itself.
    UpdateTimeouts timeouts{.prepare = std::chrono::seconds(10), .block = std::chrono::seconds(10)};
};

}  // namespace

TEST_F(SystemTest, TheDeviceRebuildsTheImageByteForByte) {
    struct Case {
        std::size_t size;
        std::uint8_t window;
    };
    const Case cases[] = {{0, 4}, {1, 1}, {3840, 4}, {3841, 2}, {(1u << 20) + 7, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("image of {} bytes, window {}", c.size, c.window));
        FirmwareDevice firmware;
        MemoryDevice device;
        firmware.prepare_body = Bytes{c.window};
        firmware.hold = c.window;
        device.serve(runtime, firmware.handler());
        Bytes image = pattern(c.size);
        std::vector<float> progress;
        run(runtime, [&]() -> rt::Async<void> {
            auto link = device.start(runtime);
            std::function<void(float)> report = [&](float f) { progress.push_back(f); };
            auto written = co_await write_firmware(link, image, std::nullopt, report, timeouts);
            EXPECT_TRUE(written) << (written ? "" : written.error().text());
        });
        std::lock_guard lock(firmware.mutex);
        EXPECT_EQ(firmware.image, image);
        std::size_t blocks = (c.size + kUpdateBlockSize - 1) / kUpdateBlockSize;
        ASSERT_EQ(firmware.offsets.size(), blocks);
        for (std::size_t i = 0; i < blocks; ++i) EXPECT_EQ(firmware.offsets[i], i * 3840);
        EXPECT_EQ(progress.size(), blocks) << "one fraction per acknowledged block";
        if (blocks > 0) {
            EXPECT_EQ(progress.back(), 1.0f);
        }
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(firmware.expected_length, c.size);
        EXPECT_EQ(firmware.finalised, 0) << "finalising is the caller's step";
    }
}

TEST_F(SystemTest, ProgressIsTheAcknowledgedFraction) {
    FirmwareDevice firmware;
    MemoryDevice device;
    device.serve(runtime, firmware.handler());
    Bytes image = pattern(7681);
    std::vector<float> progress;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        std::function<void(float)> report = [&](float f) { progress.push_back(f); };
        auto written = co_await write_firmware(link, image, std::nullopt, report, timeouts);
        EXPECT_TRUE(written);
    });
    EXPECT_EQ(progress, (std::vector<float>{3840.0f / 7681.0f, 7680.0f / 7681.0f, 1.0f}));
    std::lock_guard lock(firmware.mutex);
    EXPECT_EQ(firmware.offsets, (std::vector<std::uint32_t>{0, 3840, 7680}));
}

// With a window of 4, the host keeps exactly 4 blocks registered while blocks remain (never
// more), and the device, which holds its replies until 4 are unanswered, really sees 4.
TEST_F(SystemTest, TheWindowBoundsTheBlocksInFlightAndIsFilled) {
    FirmwareDevice firmware;
    MemoryDevice device;
    firmware.prepare_body = Bytes{4, 9};  // bytes after the first are ignored
    firmware.hold = 4;
    device.serve(runtime, firmware.handler());
    Bytes image = pattern(10 * kUpdateBlockSize);
    std::vector<std::size_t> registered;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        // Called on the writing task right after a block is acknowledged, before topping up.
        std::function<void(float)> report = [&](float) {
            registered.push_back(link.pending_requests->size());
        };
        auto written = co_await write_firmware(link, image, std::nullopt, report, timeouts);
        EXPECT_TRUE(written);
    });
    EXPECT_EQ(registered, (std::vector<std::size_t>{3, 3, 3, 3, 3, 3, 3, 2, 1, 0}));
    std::lock_guard lock(firmware.mutex);
    EXPECT_EQ(firmware.max_unanswered, 4u);
    EXPECT_EQ(firmware.image, image);
}

TEST_F(SystemTest, PrepareUpdateGrantsAtLeastOneBlock) {
    struct Case {
        Bytes body;
        std::uint8_t window;
    };
    const Case cases[] = {{{}, 1}, {{0}, 1}, {{4, 9}, 4}, {{255}, 255}};
    for (const auto& c : cases) {
        FirmwareDevice firmware;
        MemoryDevice device;
        firmware.prepare_body = c.body;
        device.serve(runtime, firmware.handler());
        run(runtime, [&]() -> rt::Async<void> {
            auto link = device.start(runtime);
            Bytes image{1, 2, 3};
            std::array<std::uint8_t, 32> no_hmac{};
            auto window = co_await prepare_update(link, image, no_hmac, UpdateMode::NoHmac);
            CO_ASSERT_TRUE(window);
            EXPECT_EQ(*window, c.window);
        });
    }
}

TEST_F(SystemTest, PrepareUpdateCarriesCrcHmacLengthAndMode) {
    std::array<std::uint8_t, 32> hmac{};
    std::iota(hmac.begin(), hmac.end(), std::uint8_t(0xA0));
    struct Case {
        std::optional<ImageHmac> record;
        std::uint8_t mode;
    };
    const Case cases[] = {
        {std::nullopt, 2},
        {ImageHmac{.encrypted = false, .hmac = hmac}, 0},
        {ImageHmac{.encrypted = true, .hmac = hmac}, 1},
    };
    const std::string check = "123456789";  // CRC-32 check value 0xCBF43926
    Bytes image(check.begin(), check.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("mode {}", c.mode));
        FirmwareDevice firmware;
        MemoryDevice device;
        device.serve(runtime, firmware.handler());
        run(runtime, [&]() -> rt::Async<void> {
            auto link = device.start(runtime);
            std::function<void(float)> ignore;
            auto written = co_await write_firmware(link, image, c.record, ignore, timeouts);
            EXPECT_TRUE(written);
        });
        std::lock_guard lock(firmware.mutex);
        const auto& arg = firmware.prepare_argument;
        ASSERT_EQ(arg.size(), 41u);
        EXPECT_EQ(le32_at(arg, 0), 0xCBF43926u);
        Bytes sent_hmac(arg.begin() + 4, arg.begin() + 36);
        Bytes expected_hmac = c.record ? Bytes(hmac.begin(), hmac.end()) : Bytes(32, 0);
        EXPECT_EQ(sent_hmac, expected_hmac);
        EXPECT_EQ(le32_at(arg, 36), 9u);
        EXPECT_EQ(arg[40], c.mode);
    }
}

TEST_F(SystemTest, AnEmptyImageSendsPrepareUpdateOnly) {
    FirmwareDevice firmware;
    MemoryDevice device;
    device.serve(runtime, firmware.handler());
    int calls = 0;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        std::function<void(float)> report = [&](float) { ++calls; };
        Bytes empty;
        auto written = co_await write_firmware(link, empty, std::nullopt, report, timeouts);
        EXPECT_TRUE(written);
    });
    EXPECT_EQ(calls, 0);
    std::lock_guard lock(firmware.mutex);
    EXPECT_TRUE(firmware.offsets.empty());
    ASSERT_EQ(firmware.prepare_argument.size(), 41u);
    EXPECT_EQ(le32_at(firmware.prepare_argument, 0), 0u) << "CRC-32 of nothing";
    EXPECT_EQ(le32_at(firmware.prepare_argument, 36), 0u);
}

TEST_F(SystemTest, AnErrorStatusOnABlockStopsFurtherBlocks) {
    FirmwareDevice firmware;
    MemoryDevice device;
    firmware.hold = 4;
    firmware.failing_block = 2;
    firmware.failing_status = 10;
    device.serve(runtime, firmware.handler());
    Bytes image = pattern(10 * kUpdateBlockSize);
    std::vector<float> progress;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        std::function<void(float)> report = [&](float f) { progress.push_back(f); };
        auto written = co_await write_firmware(link, image, std::nullopt, report, timeouts);
        CO_ASSERT_TRUE(!written);
        EXPECT_EQ(written.error(), RequestError(DeviceErrorCode::UpdateBlockOutOfOrder));
        EXPECT_EQ(written.error().text(),
                  "Update blocks have to be written in order, starting from offset 0");
        EXPECT_EQ(link.pending_requests->size(), 0u) << "the abandoned blocks left the table";
        // Everything the host wrote is on the device once a flush has come through.
        co_await flush_transport(link);
    });
    std::lock_guard lock(firmware.mutex);
    EXPECT_EQ(firmware.offsets.size(), 6u) << "blocks 0-3, then one more per acknowledgement";
    EXPECT_EQ(progress.size(), 2u);
}

// A device that stays on the bus and stops answering does not hold an update forever.
TEST_F(SystemTest, SilenceDuringAnUpdateEndsInTimeout) {
    const auto short_limit = std::chrono::milliseconds(100);
    {
        SCOPED_TRACE("PrepareUpdate");
        FirmwareDevice firmware;
        MemoryDevice device;
        firmware.prepare_body.reset();
        device.serve(runtime, firmware.handler());
        run(runtime, [&]() -> rt::Async<void> {
            auto link = device.start(runtime);
            Bytes image = pattern(100);
            std::function<void(float)> ignore;
            UpdateTimeouts limits{.prepare = short_limit, .block = std::chrono::seconds(10)};
            auto written = co_await write_firmware(link, image, std::nullopt, ignore, limits);
            CO_ASSERT_TRUE(!written);
            EXPECT_EQ(written.error(), RequestError(ProtocolError::timeout(short_limit)));
            EXPECT_EQ(written.error().text(), "No response from the device within 100ms");
        });
    }
    {
        SCOPED_TRACE("WriteUpdateBlock");
        FirmwareDevice firmware;
        MemoryDevice device;
        firmware.silent_from_block = 2;
        device.serve(runtime, firmware.handler());
        run(runtime, [&]() -> rt::Async<void> {
            auto link = device.start(runtime);
            Bytes image = pattern(5 * kUpdateBlockSize);
            std::function<void(float)> ignore;
            UpdateTimeouts limits{.prepare = std::chrono::seconds(10), .block = short_limit};
            auto written = co_await write_firmware(link, image, std::nullopt, ignore, limits);
            CO_ASSERT_TRUE(!written);
            EXPECT_EQ(written.error(), RequestError(ProtocolError::timeout(short_limit)));
            EXPECT_EQ(link.pending_requests->size(), 0u);
        });
    }
    {
        SCOPED_TRACE("FinaliseUpdate");
        MemoryDevice device;
        run(runtime, [&]() -> rt::Async<void> {
            auto link = device.start(runtime);
            auto finalised = co_await finalise_update(link, short_limit);
            CO_ASSERT_TRUE(!finalised);
            EXPECT_EQ(finalised.error(), RequestError(ProtocolError::timeout(short_limit)));
        });
    }
}

TEST_F(SystemTest, AStalledOutgoingQueueEndsInTimeoutToo) {
    // The writer lets PrepareUpdate through and then takes nothing more: the first block stays
    // in the writer, the outgoing queue fills, and the next block cannot be queued.
    FirmwareDevice firmware;
    MemoryDevice device(/*gated_writes=*/true);
    firmware.prepare_body = Bytes{255};
    device.permit_write();
    device.serve(runtime, firmware.handler());
    const auto short_limit = std::chrono::milliseconds(100);
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        Bytes image = pattern(40 * kUpdateBlockSize);
        std::function<void(float)> ignore;
        UpdateTimeouts limits{.prepare = std::chrono::seconds(10), .block = short_limit};
        auto written = co_await write_firmware(link, image, std::nullopt, ignore, limits);
        CO_ASSERT_TRUE(!written);
        EXPECT_EQ(written.error(), RequestError(ProtocolError::timeout(short_limit)));
    });
    std::lock_guard lock(firmware.mutex);
    EXPECT_EQ(firmware.expected_length, 40 * kUpdateBlockSize) << "PrepareUpdate got through";
    EXPECT_TRUE(firmware.offsets.empty());
}

// The write pipeline stopped at each of its waits in turn (the reply to PrepareUpdate, then to
// each block), by an abort of the writing task or by the release of the runtime itself while
// the link's loops still run (the program's quit). Either way the write ends as an ordinary
// result, Aborted, and the link's reader and writer are released; nothing ends the process.
TEST(WritePipelineStopped, AtEachWaitInTurnItEndsAbortedAndReleasesTheLink) {
    const std::size_t blocks = 4;
    Bytes image = pattern(blocks * kUpdateBlockSize);
    for (std::size_t wait = 0; wait <= blocks; ++wait) {
        for (bool release_runtime : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, by {}", wait == 0 ? std::string("PrepareUpdate")
                                                            : fmt::format("block {}", wait - 1),
                                     release_runtime ? "the runtime's release" : "an abort"));
            std::optional<rt::Runtime> runtime(std::in_place, rt::RuntimeOptions{.workers = 2});
            FirmwareDevice firmware;
            firmware.prepare_body = Bytes{1};  // one block in flight at a time
            if (wait == 0) {
                firmware.prepare_body.reset();
            } else {
                firmware.silent_from_block = wait - 1;
            }
            MemoryDevice device;
            device.serve(*runtime, firmware.handler());
            auto write = [](rt::Runtime& rt, MemoryDevice& d,
                            const Bytes& bytes) -> rt::Async<std::expected<void, RequestError>> {
                auto link = d.start(rt);
                std::function<void(float)> ignore;
                UpdateTimeouts limits{.prepare = kGuard, .block = kGuard};
                co_return co_await write_firmware(link, bytes, std::nullopt, ignore, limits);
            };
            auto task = runtime->spawn(write(*runtime, device, image));

            // Until the request that is never answered has reached the device.
            const auto deadline = std::chrono::steady_clock::now() + kGuard;
            auto reached = [&] {
                std::lock_guard lock(firmware.mutex);
                return wait == 0 ? !firmware.prepare_argument.empty()
                                 : firmware.offsets.size() == wait;
            };
            while (!reached() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(reached());

            if (release_runtime) {
                runtime.reset();
                ASSERT_TRUE(task.is_finished());
                auto ended = task.join();
                // The release aborts every task at once: the write ends aborted, or, when the
                // link's loops ended first, with the closed link's error. It never succeeds.
                if (ended.has_value()) {
                    ASSERT_FALSE(ended->has_value());
                    EXPECT_EQ(ended->error(), RequestError(ProtocolError::closed()));
                } else {
                    EXPECT_TRUE(ended.error().aborted());
                }
                EXPECT_TRUE(device.reader_released.is_cancelled());
                EXPECT_TRUE(device.writer_released.is_cancelled());
            } else {
                task.abort();
                auto ended = task.join_for(kGuard);
                ASSERT_TRUE(ended.has_value()) << "hang guard";
                ASSERT_FALSE(ended->has_value());
                EXPECT_TRUE(ended->error().aborted());
                EXPECT_TRUE(wait_cancelled(*runtime, device.reader_released));
                EXPECT_TRUE(wait_cancelled(*runtime, device.writer_released));
            }
        }
    }
}

// ---- Restart and Identify

TEST_F(SystemTest, RestartFlushesAndShutsDownOnSuccess) {
    std::vector<Bytes> requests;
    MemoryDevice device;
    device.serve(runtime, [&](MemoryDevice& d, const Frame& f) {
        requests.push_back(f.payload);
        d.reply_status(f.header.request_id, 0);
    });
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto restarted = co_await restart(std::move(link), /*into_boot=*/false);
        EXPECT_TRUE(restarted);
    });
    EXPECT_TRUE(device.reader_released.is_cancelled()) << "the link was shut down";
    EXPECT_TRUE(device.writer_released.is_cancelled());
    EXPECT_EQ(requests, std::vector<Bytes>{Bytes({0x00, 0x09})});
}

TEST_F(SystemTest, RestartCountsThreeSecondsOfSilenceAsSuccess) {
    MemoryDevice device;
    klog::ScopedCapture capture;
    std::vector<Bytes> writes;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto restarting = restart(std::move(link), /*into_boot=*/true);
        auto restarted = co_await std::move(restarting);
        EXPECT_TRUE(restarted);
    });
    writes = device.writes_so_far();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(frame_of(writes[0]).payload, (Bytes{0x00, 0x08}))
        << "RestartIntoBoot and nothing else";
    EXPECT_TRUE(writes[1].empty()) << "the link was flushed before its shutdown";
    EXPECT_TRUE(device.reader_released.is_cancelled());
    EXPECT_TRUE(device.writer_released.is_cancelled());
    EXPECT_EQ(capture->records_with("Shutting down transport").size(), 1u);
}

TEST_F(SystemTest, RestartDoesNotWaitForeverForADeviceThatTakesNoData) {
    MemoryDevice device(/*gated_writes=*/true);  // no write is ever let through
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto restarting =
            restart(std::move(link), /*into_boot=*/false, std::chrono::milliseconds(50));
        auto restarted = co_await std::move(restarting);
        EXPECT_TRUE(restarted) << "silence counts as restarting";
    });
    EXPECT_TRUE(device.reader_released.is_cancelled()) << "the link was shut down all the same";
    EXPECT_TRUE(device.writer_released.is_cancelled());
}

TEST_F(SystemTest, RestartOverALostLinkSucceedsAndARefusalIsReported) {
    {
        MemoryDevice device;
        run(runtime, [&]() -> rt::Async<void> {
            auto link = device.start(runtime);
            device.fail_read("the device left the bus");
            co_await link.cancellation.cancelled();  // the read loop saw the link fail
            auto restarted = co_await restart(std::move(link), false);
            EXPECT_TRUE(restarted);
        });
    }
    struct Case {
        Bytes reply;
        RequestError error;
    };
    const Case refusals[] = {
        {{20, 0}, RequestError(DeviceErrorCode::JobRunning)},
        {{0}, RequestError(ProtocolError::invalid_frame())},
    };
    for (const auto& c : refusals) {
        MemoryDevice device;
        klog::ScopedCapture capture;
        device.serve(runtime, [&](MemoryDevice& d, const Frame& f) {
            d.reply(f.header.request_id, c.reply);
        });
        run(runtime, [&]() -> rt::Async<void> {
            auto link = device.start(runtime);
            auto restarted = co_await restart(std::move(link), false);
            CO_ASSERT_TRUE(!restarted);
            EXPECT_EQ(restarted.error(), c.error);
        });
        EXPECT_TRUE(wait_cancelled(runtime, device.reader_released)) << "the link is gone";
        EXPECT_TRUE(wait_cancelled(runtime, device.writer_released));
        EXPECT_EQ(capture->records_with("Dropping transport").size(), 1u);
        EXPECT_TRUE(capture->records_with("Shutting down transport").empty());
    }
}

TEST_F(SystemTest, IdentifySendsItsArgument) {
    std::vector<Bytes> requests;
    MemoryDevice device;
    device.serve(runtime, [&](MemoryDevice& d, const Frame& f) {
        requests.push_back(f.payload);
        d.reply_status(f.header.request_id, 0, Bytes{1, 2});
    });
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto identified = co_await identify(link, 10);
        EXPECT_TRUE(identified);
    });
    EXPECT_EQ(requests, std::vector<Bytes>{Bytes({0x00, 0x1E, 0x0A})});
}
