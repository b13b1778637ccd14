// The open sequence through the simulated bus: which device is opened, the requests it sends
// and in what order, and how each failing stage is reported.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvane/client/device.hpp"
#include "korvane/client/system.hpp"
#include "korvane/core/log.hpp"
#include "sim_bus.hpp"

using namespace std::chrono_literals;
using korvane::client::Choose;
using korvane::client::DeviceAddress;
using korvane::client::NotFound;
using korvane::client::OpenedDevice;
using korvane::client::OpenOptions;
using korvane::client::OpenOutcome;
using sim_bus::SimBus;
using testing::ElementsAre;

namespace client = korvane::client;
namespace json = korvane::json;
namespace klog = korvane::log;
namespace rt = korvane::rt;

namespace {

using Digest = std::array<std::uint8_t, 32>;
const Digest kBuildDigest = [] {
    Digest d{};
    d.fill(0x42);
    return d;
}();

std::expected<OpenOutcome, client::OpenError> open(SimBus& bus,
                                                   std::optional<DeviceAddress> address = {},
                                                   bool exact = false,
                                                   client::BootloaderDigest digest = kBuildDigest) {
    OpenOptions options{.backend = bus.backend, .bootloader = digest};
    return bus.run(client::open_device(std::move(address), exact, std::move(options)));
}

OpenedDevice& opened(std::expected<OpenOutcome, client::OpenError>& r) {
    if (!r) throw std::runtime_error("open failed: " + r.error().text());
    if (!std::holds_alternative<OpenedDevice>(*r)) throw std::runtime_error("not opened");
    return std::get<OpenedDevice>(*r);
}

DeviceAddress uuid_of(SimBus& bus, std::string_view board) {
    json::Value s = bus.sim.state(board);
    return DeviceAddress::uuid(*client::Uuid::parse(*s.find("serial")->as_string()));
}

}  // namespace

TEST(OpenDevice, TheAddressAndTheExactFlagChooseTheDevice) {
    {
        SCOPED_TRACE("one device, the address names another");
        SimBus bus;
        bus.sim.add({.name = "a"});
        auto other =
            DeviceAddress::uuid(*client::Uuid::parse("4cb3a3e2-b77a-4c6d-9f2c-0a1b2c3d4e5f"));
        auto r = open(bus, other, false);
        EXPECT_EQ(opened(r).device.info.id, bus.sim.device_id("a"));
        auto exact = open(bus, other, true);
        ASSERT_TRUE(exact.has_value());
        EXPECT_TRUE(std::holds_alternative<NotFound>(*exact));
    }
    {
        SCOPED_TRACE("exact, and nothing else plugged in: the device is not opened");
        SimBus bus;
        bus.sim.add({.name = "a"});
        auto r = open(bus, DeviceAddress::text("9-9"), true);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(std::holds_alternative<NotFound>(*r));
        EXPECT_TRUE(bus.sim.requests("a").empty());
    }
    {
        SCOPED_TRACE("two devices, no address");
        SimBus bus;
        bus.sim.add({.name = "a"});
        bus.sim.add({.name = "b", .ports = std::vector<std::uint8_t>{2}});
        auto r = open(bus);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(std::holds_alternative<Choose>(*r));
        const auto& devices = std::get<Choose>(*r).devices;
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0].info.id, bus.sim.device_id("a"));
        EXPECT_EQ(devices[1].info.id, bus.sim.device_id("b"));
        EXPECT_TRUE(bus.sim.requests("a").empty());
        EXPECT_TRUE(bus.sim.requests("b").empty());

        SCOPED_TRACE("two devices, the address names the second");
        auto second = open(bus, uuid_of(bus, "b"));
        EXPECT_EQ(opened(second).device.info.id, bus.sim.device_id("b"));
        bus.run(client::shutdown_transport(opened(second).transport));
        auto by_port = open(bus, DeviceAddress::text("1-2"), true);
        EXPECT_EQ(opened(by_port).device.info.id, bus.sim.device_id("b"));
    }
    {
        SCOPED_TRACE("two devices with the same UUID: the first");
        SimBus bus;
        bus.sim.add({.name = "a", .mac = "02:00:00:00:00:07"});
        bus.sim.add(
            {.name = "twin", .mac = "02:00:00:00:00:07", .ports = std::vector<std::uint8_t>{2}});
        auto r = open(bus, uuid_of(bus, "a"), true);
        EXPECT_EQ(opened(r).device.info.id, bus.sim.device_id("a"));
    }
    {
        SCOPED_TRACE("nothing plugged in");
        SimBus bus;
        auto r = open(bus);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(std::holds_alternative<NotFound>(*r));
    }
}

TEST(OpenDevice, ReadsVersionsLayoutsAndBootImagesAndTheMacOnlyForAnotherBootloader) {
    struct Row {
        std::string name;
        std::optional<Digest> board;  // what the board booted through (none: its own factory one)
        client::BootloaderDigest build;
        bool asks_for_mac;
    };
    const Row rows[] = {
        {"booted through this build's bootloader", kBuildDigest, kBuildDigest, false},
        {"booted through another bootloader", std::nullopt, kBuildDigest, true},
        {"a build without a bootloader image", std::nullopt, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimBus bus;
        bus.sim.add({.name = "a",
                     .mac = "02:11:22:33:44:55",
                     .bcd_device = 0x1000,
                     .version = "2.5.11",
                     .protocol = 7,
                     .boot_digest = row.board});
        auto r = open(bus, std::nullopt, false, row.build);
        auto& device = opened(r);
        EXPECT_EQ(device.firmware, (client::DeviceFirmware{"2.5.11", 10, 7}));
        ASSERT_TRUE(device.transport.request_layouts.has_value());
        EXPECT_EQ(device.transport.request_layouts->at(0x1900), 0x72386E9Fu);
        std::vector<std::string> expected = {"GetVersions", "GetEndpoints", "GetBootImages"};
        if (row.asks_for_mac) expected.push_back("GetSystemInfo");
        EXPECT_EQ(bus.sim.requests("a"), expected);
        if (row.asks_for_mac) {
            ASSERT_TRUE(device.bootloader_mac.has_value());
            EXPECT_EQ(device.bootloader_mac->text(), "02:11:22:33:44:55");
        } else {
            EXPECT_FALSE(device.bootloader_mac.has_value());
        }
        bus.run(client::shutdown_transport(device.transport));
    }
}

TEST(OpenDevice, AShortSystemInfoLeavesTheMacOut) {
    SimBus bus;
    bus.sim.add({.name = "a"});
    bus.sim.fault("a", {.kind = "short", .request = "GetSystemInfo", .length = 57});
    auto r = open(bus);
    EXPECT_FALSE(opened(r).bootloader_mac.has_value());
    EXPECT_THAT(bus.sim.requests("a"), testing::Contains("GetSystemInfo"));
}

TEST(OpenDevice, InputWaitingAtOpenIsThrownAwayBeforeGetVersions) {
    SimBus bus;
    bus.sim.add({.name = "a", .plugged = false});
    // An old reply under every request id: any of them left would answer GetVersions wrongly.
    // With the reply below they fill exactly the transfers the link queues when it claims the
    // interface, so the flush takes a few reads, each of a transfer the device answered before
    // the flush began: none waits on another round trip to the device, which a loaded machine
    // could stretch past the flush's read limit and so end the flush early.
    std::vector<std::vector<std::uint8_t>> stale(client::kUsbTransfersInFlight - 1);
    for (int id = 0; id < 256; ++id) {
        std::vector<std::uint8_t> reply = {1, static_cast<std::uint8_t>(id), 2, 0, 0, 0};
        auto& transfer = stale[id % stale.size()];
        transfer.insert(transfer.end(), reply.begin(), reply.end());
    }
    // A late reply that carries a Wi-Fi password, which must not reach the log with it.
    const std::string secret = "correct-horse-battery";
    std::vector<std::uint8_t> settings_reply = {1, 9, 0, 0, 0, 0};
    settings_reply.insert(settings_reply.end(), secret.begin(), secret.end());
    settings_reply[2] = static_cast<std::uint8_t>(settings_reply.size() - 4);
    stale.push_back(settings_reply);
    bus.sim.stale("a", stale);
    bus.sim.plug("a");
    klog::ScopedCapture capture;
    auto r = open(bus);
    EXPECT_EQ(opened(r).firmware.version, "1.4.2");
    auto flushed = capture->records_with("Flush iteration completed!...");
    ASSERT_GE(flushed.size(), 1u);
    EXPECT_FALSE(flushed[0].field_text("n").empty());
    EXPECT_TRUE(capture->records_with("No pending request for response, discarding").empty());
    for (const auto& record : capture->records()) {
        for (const auto& field : record.fields) {
            std::string text = klog::value_text(field.value);
            EXPECT_EQ(text.find(secret), std::string::npos) << record.message;
            EXPECT_EQ(text.find("99, 111, 114, 114"), std::string::npos) << record.message;
        }
    }

    // The simulator saw the last of the stale input read before the first request arrived.
    json::Value s = bus.sim.state("a");
    std::uint64_t stale_read = 0, first_request = 0;
    for (const json::Value& e : s.find("log")->elements()) {
        auto what = e.find("what")->as_string();
        auto seq = *e.find("seq")->as_u64();
        if (what == "stale-read" && !stale_read) stale_read = seq;
        if (what == "request" && !first_request) first_request = seq;
    }
    EXPECT_GT(stale_read, 0u);
    EXPECT_LT(stale_read, first_request);
}

TEST(OpenDevice, ADeviceThatNeverStopsSendingCannotHoldTheOpenInItsFlush) {
    SimBus bus;
    bus.sim.add({.name = "a"});
    bus.sim.fault("a", {.kind = "babble", .bytes = 1 << 20});
    klog::ScopedCapture capture(klog::Level::Debug);
    const auto started = std::chrono::steady_clock::now();
    auto r = open(bus);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(opened(r).firmware.version, "1.4.2");

    std::size_t discarded = 0;
    for (const auto& read : capture->records_with("Flush iteration completed!...")) {
        discarded += std::stoul(read.field_text("n"));
    }
    // The byte limit stops the flush within one read of it, far short of the megabyte sent.
    EXPECT_LT(discarded, client::kFlushByteLimit + client::kFlushBufferSize);
    auto stopped = capture->records_with("Stopped flushing: the device kept sending");
    ASSERT_LE(stopped.size(), 1u);
    if (discarded >= client::kFlushByteLimit) {
        ASSERT_EQ(stopped.size(), 1u) << "the byte limit stopped the flush and says so";
        EXPECT_EQ(std::stoul(stopped[0].field_text("discarded")), discarded);
        return;
    }
    // Short of the byte limit, either the time limit stopped the flush, or on a loaded machine a
    // read waited the flush's read limit for the device's next transfer and so ended it.
    if (stopped.empty()) {
        EXPECT_EQ(capture->records_with("Timeout waiting for completion").size(), 1u);
    } else {
        EXPECT_GE(took, client::kFlushTimeLimit);
    }
}

TEST(OpenDevice, AnUnsupportedLayoutTableMeansNoLayoutTest) {
    SimBus bus;
    bus.sim.add({.name = "a"});
    bus.sim.fault("a", {.kind = "status", .request = "GetEndpoints", .status = 255});
    bus.sim.layout("a", "GetBootImages", 0x11111111);
    auto r = open(bus);
    auto& device = opened(r);
    EXPECT_FALSE(device.transport.request_layouts.has_value());
    EXPECT_THAT(bus.sim.requests("a"),
                ElementsAre("GetVersions", "GetEndpoints", "GetBootImages", "GetSystemInfo"))
        << "GetBootImages is sent without a layout test";
}

TEST(OpenDevice, AChangedBootImagesLayoutSkipsTheRequestAndTheOpenGoesOn) {
    SimBus bus;
    bus.sim.add({.name = "a"});
    bus.sim.layout("a", "GetBootImages", 0x12345678);
    klog::ScopedCapture capture;
    auto r = open(bus);
    auto& device = opened(r);
    EXPECT_FALSE(device.bootloader_mac.has_value());
    EXPECT_THAT(bus.sim.requests("a"), ElementsAre("GetVersions", "GetEndpoints"));
    // The application reports it; the device link logs nothing of its own about it.
    EXPECT_EQ(device.boot_images_error,
              "The device's firmware lays out System(GetBootImages) differently from this "
              "software, so it wasn't sent. Update the firmware and this software to versions "
              "that match");
    EXPECT_TRUE(capture->records_with("Could not read the device's bootloader").empty());
}

TEST(OpenDevice, AFailedStageIsNamedInTheError) {
    struct Row {
        std::string request;
        korvane::sim::Fault fault;
        std::string text;
    };
    const Row rows[] = {
        {"GetVersions",
         {.kind = "short", .request = "GetVersions", .length = 9},
         "Failed to read the device's versions: The received frame was invalid"},
        {"GetVersions",
         {.kind = "status", .request = "GetVersions", .status = 254},
         "Failed to read the device's versions: Only staff may send this request, and the "
         "connection isn't unlocked"},
        {"GetEndpoints",
         {.kind = "short", .request = "GetEndpoints", .length = 13},
         "Failed to read the device's request layouts: The received frame was invalid"},
        {"GetEndpoints",
         {.kind = "short", .request = "GetEndpoints", .length = 0},
         "Failed to read the device's request layouts: The received frame was invalid"},
        {"GetEndpoints",
         {.kind = "overload", .request = "GetEndpoints"},
         "Failed to read the device's request layouts: Header overload bit was set"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        SimBus bus;
        bus.sim.add({.name = "a"});
        bus.sim.fault("a", row.fault);
        klog::ScopedCapture capture;
        auto r = open(bus);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), row.text);
        auto logged = capture->records_with("get_versions");
        if (row.request == "GetVersions") {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].level, klog::Level::Error);
            EXPECT_EQ(logged[0].target, "korvane_client::protocol::system");
        } else {
            EXPECT_TRUE(logged.empty());
        }
        // The link was released: its loops ended and let the interface go.
        bus.sim.wait_until(
            "a", [](const json::Value& s) { return s.find("in_lengths")->elements().empty(); });
    }
    SimBus bus;
    bus.sim.add({.name = "a"});
    bus.sim.fault("a", {.kind = "short", .request = "GetVersions", .length = 9});
    klog::ScopedCapture capture;
    open(bus);
    EXPECT_EQ(capture->records_with("get_versions")[0].field_text("e"), "Protocol(InvalidFrame)");
}

TEST(OpenDevice, ADeviceWithoutTheApplicationInterfaceIsNotFound) {
    SimBus bus;
    std::vector<std::uint8_t> config = {9, 2, 25,   0, 1,  1,    0, 0x80, 50,  // one interface
                                        9, 4, 0,    0, 1,  0xFF, 0, 0,    0,   // with one endpoint
                                        7, 5, 0x01, 2, 64, 0,    0};
    bus.sim.add({.name = "a", .config = config});
    klog::ScopedCapture capture(klog::Level::Warn);
    auto r = open(bus);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<NotFound>(*r));
    EXPECT_TRUE(capture->records().empty()) << "nothing is logged";
}

TEST(OpenDevice, TheHardwareRevisionIsTheHighByteOfBcdDeviceAsDecimalDigits) {
    struct Row {
        std::uint16_t bcd;
        std::uint8_t revision;
    };
    for (Row row : {Row{0x0000, 1}, Row{0x0100, 1}, Row{0x0200, 2}, Row{0x0299, 2}, Row{0x1000, 10},
                    Row{0x0A00, 10}, Row{0x2534, 25}, Row{0xFFFF, 165}}) {
        EXPECT_EQ(client::hardware_revision(row.bcd), row.revision) << std::hex << row.bcd;
    }
}

TEST(OpenDevice, AnUnplugDuringARequestEndsItWithClosedAtOnce) {
    for (bool by_fault : {false, true}) {
        SCOPED_TRACE(by_fault ? "unplugged by the request itself" : "unplugged while waiting");
        SimBus bus;
        bus.sim.add({.name = "a"});
        auto r = open(bus);
        auto& device = opened(r);
        bus.sim.fault("a", {.kind = by_fault ? "unplug" : "silence", .request = "Identify"});
        auto identify = bus.rt.spawn(client::identify(device.transport, 10));
        if (!by_fault) {
            bus.sim.wait_until("a", [](const json::Value& s) {
                for (const json::Value& q : s.find("requests")->elements()) {
                    if (q.as_string() == "Identify") return true;
                }
                return false;
            });
            EXPECT_FALSE(identify.join_for(50ms).has_value()) << "silence: it waits";
            bus.sim.unplug("a");
        }
        auto ended = identify.join_for(sim_bus::kGuard);
        ASSERT_TRUE(ended && ended->has_value());
        ASSERT_FALSE(ended->value().has_value());
        EXPECT_EQ(ended->value().error(), client::RequestError(client::ProtocolError::closed()));
        bus.run(client::shutdown_transport(device.transport));
    }
}

TEST(OpenDevice, ScanningListsTheKorvanesOrNamesTheFailure) {
    SimBus bus;
    bus.sim.add({.name = "a"});
    bus.sim.add({.name = "x", .inert = true, .vendor = 0x1234});
    auto listed = bus.run(client::scan_devices(bus.backend));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 1u);

    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    auto none = korvane::usb::make_sim_backend(
        korvane::simbus::Client::create("/nonexistent/korvane/bus.sock"));
    auto failed = runtime.block_on(client::scan_devices(none));
    ASSERT_TRUE(failed && !failed->has_value());
    EXPECT_THAT(failed->error().text(), testing::StartsWith("simulated bus: "));
}
