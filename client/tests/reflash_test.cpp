// The bootloader reflash against the simulators: the simulated Korvane restarted into ROM boot
// mode, its chip's ROM bootloader on a pseudo-terminal, and the board coming back on USB.

#include "korvane/client/reflash.hpp"
#include "korvane/core/bytes.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "korvane/client/device.hpp"
#include "korvane/client/system.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/core/log.hpp"
#include "korvane/hw/simbus.hpp"
#include "korvane/testing/test_bootloader.hpp"
#include "sim_bus.hpp"

using namespace std::chrono_literals;
namespace client = korvane::client;
namespace json = korvane::json;
namespace klog = korvane::log;
namespace rt = korvane::rt;
using client::BootloaderStep;
using client::ReflashError;
using Kind = ReflashError::Kind;

namespace {

const client::MacAddress kMac = *client::MacAddress::parse("F4:12:FA:00:11:22");

const korvane::bootloader::BootloaderImage& image() {
    return korvane::testing::test_bootloader_image();
}

// One simulator for the whole test, its USB and serial sides on one bus client. Boards are told
// apart by their MACs.
struct Reflash {
    sim_bus::SimBus bus;
    std::vector<BootloaderStep> steps;

    // Adds a Korvane that booted through some other bootloader, with faults for its boot mode.
    void add(std::string_view name, const client::MacAddress& mac, std::string_view faults = {}) {
        korvane::sim::BoardConfig board{.name = std::string(name), .mac = mac.text()};
        std::array<std::uint8_t, 32> old{};
        old.fill(0x11);
        board.boot_digest = old;
        bus.sim.add(board);
        if (!faults.empty()) {
            bus.sim.command(
                fmt::format(R"({{"cmd":"boot.faults","board":"{}",{}}})", name, faults));
        }
    }

    // Opens the board and restarts it into ROM boot mode, as the Device page does.
    void into_boot_mode(const client::MacAddress& mac) {
        auto listed = bus.run(client::list_devices(bus.backend));
        ASSERT_TRUE(listed.has_value()) << listed.error().text();
        auto it = std::find_if(listed->begin(), listed->end(), [&](const client::UsbDevice& d) {
            return client::serial_uuid(d) == client::device_uuid(mac);
        });
        ASSERT_NE(it, listed->end());
        auto restarted = bus.run(restart_into_boot(*it));
        ASSERT_TRUE(restarted.has_value()) << restarted.error();
    }

    static rt::Async<std::expected<void, std::string>> restart_into_boot(client::UsbDevice device) {
        auto transport = co_await client::open_usb_transport(device);
        if (!transport) co_return std::unexpected(transport.error().text());
        auto restarted = co_await client::restart(std::move(*transport), true);
        if (!restarted) co_return std::unexpected(restarted.error().text());
        co_return std::expected<void, std::string>{};
    }

    client::ReflashOptions quick() const {
        client::ReflashOptions o;
        o.boot_port = 1s;
        o.device_return = 2s;
        o.response_timeout = 300ms;
        o.flasher.sync = 50ms;
        o.flasher.sync_attempts = 3;
        o.flasher.connect_attempts = 1;
        o.flasher.command = 500ms;
        o.flasher.flash_block = 500ms;
        o.flasher.md5 = 500ms;
        o.usb = bus.backend;
        o.serial = bus.serial;
        return o;
    }

    std::expected<void, ReflashError> run(const client::MacAddress& mac,
                                          client::ReflashOptions options, bool listen = true) {
        steps.clear();
        auto [tx, rx] = rt::unbounded_channel<BootloaderStep>();
        if (!listen) {
            auto gone = std::move(rx);
        }
        auto result =
            bus.run(client::reflash_bootloader(image(), std::move(tx), mac, std::move(options)));
        while (auto step = rx.try_recv()) steps.push_back(*step);
        EXPECT_EQ(rx.try_recv().error(), rt::Receiver<BootloaderStep>::TryError::Closed)
            << "the sender is released when the operation ends";
        return result;
    }

    json::Value boot(std::string_view cmd, std::string_view board, std::string_view more = {}) {
        auto r = bus.sim.command(fmt::format(R"({{"cmd":"{}","board":"{}"{}}})", cmd, board, more));
        json::Value out;
        for (auto& m : const_cast<json::Value&>(r).members()) {
            if (m.key == "boot") out = std::move(const_cast<json::Value&>(m.value));
        }
        return out;
    }
    std::vector<std::uint8_t> flash(std::string_view board, std::size_t size) {
        json::Value b = boot("boot.flash", board, fmt::format(R"(,"offset":0,"size":{})", size));
        return *korvane::bytes::from_hex(*b.find("data")->as_string());
    }
};

std::vector<BootloaderStep> writing(std::uint64_t blocks) {
    std::vector<BootloaderStep> w;
    for (std::uint64_t i = 0; i <= blocks; ++i) w.push_back(BootloaderStep::writing(i, blocks));
    return w;
}

client::MacAddress mac_n(std::uint8_t n) {
    client::MacAddress m = kMac;
    m.bytes[5] = n;
    return m;
}

}  // namespace

TEST(Reflash, WritesTheImageAndFindsTheDeviceAgainByItsUuid) {
    Reflash r;
    r.add("a", kMac);
    r.into_boot_mode(kMac);
    klog::ScopedCapture capture;
    auto done = r.run(kMac, r.quick());
    ASSERT_TRUE(done.has_value()) << done.error().debug();

    // Progress: every block, then Restarting and Checking.
    auto want = writing(23);
    want.push_back(BootloaderStep::restarting());
    want.push_back(BootloaderStep::checking());
    EXPECT_EQ(r.steps, want);

    // The chip holds the exact image at offset 0 and was asked for its MD5.
    EXPECT_EQ(r.flash("a", image().bytes->size()), *image().bytes);
    json::Value state = r.boot("boot.state", "a");
    EXPECT_EQ(state.find("violations")->elements().size(), 0u);
    EXPECT_EQ(*state.find("md5_answers")->as_u64(), 1u);
    EXPECT_EQ(*state.find("chip")->as_string(), "firmware");

    // The after-flash reset as the chip noted it: DTR low; 100 ms; RTS high, DTR low, RTS high;
    // 100 ms; RTS low.
    auto lines = state.find("lines")->elements();
    ASSERT_GE(lines.size(), 5u);
    auto last = lines.subspan(lines.size() - 5);
    auto line = [&](std::size_t i) {
        return std::pair(*last[i].find("dtr")->as_bool(), *last[i].find("rts")->as_bool());
    };
    auto ms = [&](std::size_t i) { return *last[i].find("ms")->as_u64(); };
    EXPECT_EQ(line(0), std::pair(false, false));
    EXPECT_EQ(line(1), std::pair(false, true));
    EXPECT_EQ(line(2), std::pair(false, true));
    EXPECT_EQ(line(3), std::pair(false, true));
    EXPECT_EQ(line(4), std::pair(false, false));
    EXPECT_GE(ms(1) - ms(0), 100u);
    EXPECT_GE(ms(4) - ms(3), 100u);

    // Back on USB under its UUID, running its firmware, asked for its versions and boot images.
    json::Value board = r.bus.sim.state("a");
    EXPECT_TRUE(*board.find("plugged")->as_bool());
    EXPECT_EQ(*board.find("serial")->as_string(), client::device_uuid(kMac).text());
    auto requests = r.bus.sim.requests("a");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2], "GetVersions");
    EXPECT_EQ(requests.back(), "GetBootImages");

    auto logged = capture->records_with("In boot mode");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "korvane_client::reflash");
    EXPECT_EQ(klog::value_text(*logged[0].field("mac")), kMac.text());
    EXPECT_EQ(klog::value_text(*logged[0].field("port")), "/dev/ttyACM0");
}

TEST(Reflash, WithTheProgressReceiverGoneItEndsTheSame) {
    Reflash r;
    r.add("a", kMac);
    r.into_boot_mode(kMac);
    auto done = r.run(kMac, r.quick(), /*listen=*/false);
    ASSERT_TRUE(done.has_value()) << done.error().debug();
    EXPECT_EQ(r.flash("a", image().bytes->size()), *image().bytes);
}

TEST(Reflash, TheDigestTheDeviceReportsDecides) {
    Reflash r;
    {
        SCOPED_TRACE("it comes back with its old bootloader");
        r.add("old", mac_n(1), R"("keep_digest":true)");
        r.into_boot_mode(mac_n(1));
        auto done = r.run(mac_n(1), r.quick());
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), ReflashError::not_taken());
        EXPECT_EQ(done.error().text(),
                  "It still boots through a different bootloader after writing it");
        EXPECT_EQ(r.steps.back(), BootloaderStep::checking());
    }
    {
        SCOPED_TRACE("its GetBootImages body is 63 bytes");
        r.add("short", mac_n(2));
        r.bus.sim.fault("short", {.kind = "short", .request = "GetBootImages", .length = 63});
        r.into_boot_mode(mac_n(2));
        auto done = r.run(mac_n(2), r.quick());
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().kind(), Kind::Check) << done.error().debug();
        EXPECT_EQ(done.error().text(), "Couldn't read which bootloader it booted through");
        EXPECT_EQ(done.error().source(), "The received frame was invalid");
    }
}

TEST(Reflash, FailuresOfTheWriteAreWriteErrors) {
    struct Case {
        const char* what;
        const char* faults;
        std::string flash_text;   // the FlashError's text; {} for the port's name
        std::string cause_start;  // the start of its cause; empty: it has none
    };
    const std::vector<Case> cases = {
        {"a wrong MD5", R"("wrong_md5":true)", "Writing at 0x0 failed",
         "the flash at 0x0 reads back with MD5 "},
        {"a refused block", R"("refuse_command":3,"refuse_block":5)", "Writing at 0x0 failed",
         "FLASH_DATA was refused (error 0xc4)"},
        {"the port vanishing before the write", R"("vanish_after_lists":1)",
         "Its serial port {} is gone", ""},
#ifndef _WIN32
        // wine reads a host terminal whose far end has gone as one that stays silent, so a
        // Windows program under wine sees no answer there, not a port that is gone.
        {"the port vanishing during the write", R"("vanish_at":3)", "Writing at 0x0 failed",
         "{} is gone"},
#endif
        {"a silent ROM", R"("silent":true)", "Couldn't connect to its bootloader on {}",
         "its ROM bootloader did not answer SYNC"},
    };
    Reflash r;
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string board = fmt::format("b{}", ++n);
        r.add(board, mac_n(n), c.faults);
        r.into_boot_mode(mac_n(n));
        auto done = r.run(mac_n(n), r.quick());
        ASSERT_FALSE(done.has_value());
        std::string port(*r.boot("boot.state", board).find("port")->as_string());
        EXPECT_EQ(done.error().kind(), Kind::Write) << done.error().debug();
        EXPECT_EQ(done.error().text(), "Writing the bootloader failed");
        EXPECT_EQ(done.error().source(), fmt::format(fmt::runtime(c.flash_text), port));
        auto cause = done.error().flash_error().source();
        if (c.cause_start.empty()) {
            EXPECT_EQ(cause, std::nullopt);
        } else {
            ASSERT_TRUE(cause.has_value());
            EXPECT_TRUE(cause->starts_with(fmt::format(fmt::runtime(c.cause_start), port)))
                << *cause;
        }
        EXPECT_FALSE(*r.bus.sim.state(board).find("plugged")->as_bool())
            << "left in boot mode, or gone";
    }
}

TEST(Reflash, NoBootPortWithinTheLimit) {
    Reflash r;
    // One board stays a Korvane; another is in boot mode under its own MAC, whose port must
    // never be used for the first.
    r.add("running", kMac);
    r.add("other", mac_n(7));
    r.into_boot_mode(mac_n(7));
    auto done = r.run(kMac, r.quick());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), ReflashError::no_boot_port(1));
    EXPECT_EQ(done.error().text(),
              "It didn't show up in boot mode within 1 seconds. Unplug it, plug it back in and "
              "try again");
    EXPECT_TRUE(r.steps.empty());
    EXPECT_EQ(r.boot("boot.state", "other").find("lines")->elements().size(), 0u)
        << "the other board's port was never touched";
}

TEST(Reflash, NotBackWithinTheLimit) {
    Reflash r;
    {
        SCOPED_TRACE("it never comes back on USB");
        r.add("gone", mac_n(1), R"("no_return":true)");
        r.into_boot_mode(mac_n(1));
        auto done = r.run(mac_n(1), r.quick());
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), ReflashError::not_back(2));
        EXPECT_EQ(done.error().text(), "It didn't come back running the firmware within 2 seconds");
        EXPECT_EQ(r.steps.back(), BootloaderStep::restarting());
    }
    {
        SCOPED_TRACE("it comes back and never answers GetVersions");
        r.add("mute", mac_n(2));
        r.into_boot_mode(mac_n(2));
        r.bus.sim.fault("mute", {.kind = "silence", .request = "GetVersions"});
        auto done = r.run(mac_n(2), r.quick());
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), ReflashError::not_back(2));
        auto requests = r.bus.sim.requests("mute");
        EXPECT_GE(std::count(requests.begin(), requests.end(), "GetVersions"), 2)
            << "tried again after each silent attempt";
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "GetBootImages"), 0);
    }
}

TEST(Reflash, AListingFailureEndsItAtOnce) {
    auto nowhere = korvane::simbus::Client::create("/nonexistent/korvane-bus.sock");
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    auto [tx, rx] = rt::unbounded_channel<BootloaderStep>();
    client::ReflashOptions options;  // the full 60 seconds: the failure must not wait for them
    options.usb = korvane::usb::make_sim_backend(nowhere);
    options.serial = korvane::serial::make_sim_backend(nowhere);
    auto task = runtime.spawn(client::reflash_bootloader(image(), std::move(tx), kMac, options));
    auto result = task.join_for(10s);
    ASSERT_TRUE(result.has_value()) << "hang guard";
    ASSERT_TRUE(result->has_value());
    ASSERT_FALSE(result->value().has_value());
    EXPECT_EQ(result->value().error().kind(), Kind::ListPorts);
    EXPECT_EQ(result->value().error().text(), "Couldn't list the serial ports");
    EXPECT_TRUE(result->value().error().source()->starts_with("simulated bus: "));
}

TEST(ReflashError, TextsSourcesAndDebugForms) {
    client::RequestError timeout(client::ProtocolError::timeout(5s));
    auto gone = client::FlashError::port_gone("/dev/ttyACM0");
    struct Case {
        ReflashError error;
        std::string text;
        std::optional<std::string> source;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {ReflashError::system_info(timeout), "Couldn't read the board's MAC address",
         timeout.text(), "SystemInfo(" + timeout.debug() + ")"},
        {ReflashError::restart(timeout), "Couldn't restart it into boot mode", timeout.text(),
         "Restart(" + timeout.debug() + ")"},
        {ReflashError::list_ports({korvane::serial::SerialError::Kind::List, "no bus"}),
         "Couldn't list the serial ports", "no bus", R"(ListPorts("no bus"))"},
        {ReflashError::no_boot_port(60),
         "It didn't show up in boot mode within 60 seconds. Unplug it, plug it back in and try "
         "again",
         std::nullopt, "NoBootPort(60)"},
        {ReflashError::write(gone), "Writing the bootloader failed",
         "Its serial port /dev/ttyACM0 is gone", R"(Write(PortGone { port: "/dev/ttyACM0" }))"},
        {ReflashError::panicked("bad_alloc"), "Writing the bootloader stopped unexpectedly",
         "bad_alloc", R"(Panicked("bad_alloc"))"},
        {ReflashError::not_back(30), "It didn't come back running the firmware within 30 seconds",
         std::nullopt, "NotBack(30)"},
        {ReflashError::check(timeout), "Couldn't read which bootloader it booted through",
         timeout.text(), "Check(" + timeout.debug() + ")"},
        {ReflashError::not_taken(),
         "It still boots through a different bootloader after writing it", std::nullopt,
         "NotTaken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.source(), c.source);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}
