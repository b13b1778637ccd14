// The all-devices page against several simulated Korvanes of the project's simulator on the
// simulated bus and a release bucket on a loopback HTTPS server. Posted work runs when the test
// drains it (the fake toolkit); the page's waits run on a manual clock that the test moves on, so
// the five-second answer limit and the thirty-second restart deadline take no real time. When the
// test lets the clock run by itself it moves at most ten times faster than real time, so that
// what the simulator does in real time (a device leaving and coming back) keeps its order.

#include "korvane/app/all_devices.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "all_devices_tasks.hpp"
#include "device_controller_fixture.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/client/errors.hpp"
#include "korvane/client/system.hpp"
#include "korvane/core/log.hpp"
#include "manual_clock.hpp"
#include "sim_boards.hpp"

using namespace std::chrono_literals;
namespace app = korvane::app;
namespace client = korvane::client;
namespace klog = korvane::log;
namespace phase = korvane::app::phase;
namespace row = korvane::app::row;
namespace rt = korvane::rt;
using korvane::releases::Channel;
using korvane::testing::board;
using korvane::testing::field_text;
using korvane::testing::PublishedRelease;

namespace {

// How much faster than real time the clock may run when the test lets it run by itself: slow
// enough that an open of a simulated device, which takes real time, ends within its 5 s answer
// limit on a loaded machine under the sanitizers too.
constexpr int kTimeScale = 5;

const std::vector<PublishedRelease> kThreeSteps = {
    {.version = "1.1.0"},
    {.version = "1.2.0", .requires_firmware = "1.1.0"},
    {.version = "1.3.0", .requires_firmware = "1.2.0"},
};

// A row's status in a few words, for comparisons and failure messages.
std::string describe(const app::DeviceRowStatus& status) {
    return std::visit(
        [](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, row::Checking>) {
                return "Checking";
            } else if constexpr (std::is_same_v<S, row::UpToDate>) {
                return "UpToDate " + s.ahead_of.value_or("-");
            } else if constexpr (std::is_same_v<S, row::Available>) {
                std::string out = "Available";
                for (const auto& r : s.steps) out += " " + r.version;
                return out;
            } else if constexpr (std::is_same_v<S, row::Unavailable>) {
                return "Unavailable " + s.reason;
            } else if constexpr (std::is_same_v<S, row::Updating>) {
                const char* what =
                    std::holds_alternative<phase::Downloading>(s.phase)  ? "Downloading"
                    : std::holds_alternative<phase::Writing>(s.phase)    ? "Writing"
                    : std::holds_alternative<phase::Finalizing>(s.phase) ? "Finalizing"
                                                                         : "?";
                return fmt::format("{} {} {}/{}", what, s.to, s.step, s.total);
            } else if constexpr (std::is_same_v<S, row::Restarting>) {
                return "Restarting " + s.into;
            } else if constexpr (std::is_same_v<S, row::Updated>) {
                return "Updated " + s.version;
            } else {
                return "Failed " + s.message;
            }
        },
        status);
}

// The same, with the fraction of a Downloading or Writing status in whole percent.
std::string describe_progress(const app::DeviceRowStatus& status) {
    std::string text = describe(status);
    if (auto* updating = std::get_if<row::Updating>(&status)) {
        std::optional<float> fraction;
        if (auto* d = std::get_if<phase::Downloading>(&updating->phase)) fraction = d->fraction;
        if (auto* w = std::get_if<phase::Writing>(&updating->phase)) fraction = w->fraction;
        if (fraction) text += fmt::format(" {:.0f}%", *fraction * 100.0f);
    }
    return text;
}

// A task's result must have an empty state; an open device has none.
template <typename T>
rt::Async<std::optional<T>> boxed(rt::Async<T> body) {
    co_return co_await std::move(body);
}

// The USB layer of the bus, whose listings (the page's and those of each open) are counted and can
// be made to fail.
class BreakableListing final : public korvane::usb::Backend {
  public:
    explicit BreakableListing(std::shared_ptr<korvane::usb::Backend> inner)
        : inner_(std::move(inner)) {}
    std::string_view name() const override { return "breakable"; }
    rt::Async<std::expected<std::vector<korvane::usb::DeviceInfo>, korvane::usb::Error>> list()
        override {
        ++listings;
        if (broken) {
            co_return std::unexpected(
                korvane::usb::Error{korvane::usb::Error::Kind::Io, "the bus went away"});
        }
        auto listing = inner_->list();
        co_return co_await std::move(listing);
    }
    std::expected<korvane::usb::Watch, korvane::usb::Error> watch() override {
        return inner_->watch();
    }
    rt::Async<std::expected<korvane::usb::Device, korvane::usb::Error>> open(
        const korvane::usb::DeviceInfo& device) override {
        return inner_->open(device);
    }
    std::atomic<bool> broken = false;
    std::atomic<int> listings = 0;

  private:
    std::shared_ptr<korvane::usb::Backend> inner_;
};

// The DeviceController's fixture (the simulator, the bucket, the fake toolkit), with the page's own
// clock.
class AllDevicesTest : public korvane::testing::DeviceControllerFixture {
  protected:
    void TearDown() override {
        page.reset();
        DeviceControllerFixture::TearDown();
    }

    app::DeviceAccess access() { return app::DeviceAccess{&runtime, usb, std::nullopt, clock}; }

    // The page on the bus's USB layer, or on `through`.
    void open_page(Channel channel = Channel::Stable,
                   std::shared_ptr<korvane::usb::Backend> through = nullptr) {
        serve();
        app::AllDevicesContext context;
        context.runtime = &runtime;
        context.ui = ui;
        context.usb = through ? through : usb;
        context.client = std::make_shared<const korvane::http::Client>(bucket.client());
        context.releases_base_url = bucket.base();
        context.channel = channel;
        context.clock = clock;
        page = app::AllDevices::create(std::move(context));
    }

    void start_updater() {
        serve();
        app::Config config = app::Config::build_settings();
        config.releases_base_url = bucket.base();
        config.ca_file = bucket.pki().ca_file();
        auto made = app::Root::create(app::RootContext{.runtime = &runtime,
                                                       .ui = ui,
                                                       .config = config,
                                                       .hardware = app::Hardware{usb, ports},
                                                       .settings = app::load_settings(),
                                                       .clock = clock});
        ASSERT_TRUE(made.has_value()) << made.error();
        root = std::move(*made);
        controller = root->device_controller();
    }

    // Runs posted work until `done` holds. While nothing is posted, the manual clock moves on to
    // the next pause that ends (no faster than kTimeScale times real time), and the fake
    // toolkit's hot-plug arrival delays run.
    bool drive(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
        using Real = std::chrono::steady_clock;
        const auto deadline = Real::now() + limit;
        auto moved = Real::now();
        while (!done()) {
            if (Real::now() > deadline) return false;
            if (ui->run_until(done, 5ms)) return true;
            if (auto next = clock->next_wake_in()) {
                if ((Real::now() - moved) * kTimeScale >= *next) {
                    clock->advance(*next);
                    moved = Real::now();
                }
            }
            ui->advance_to_next_timer(app::kArrivalDelay);
        }
        return true;
    }

    // Runs a task of the page's runtime side to its end, the clock moving as `drive` moves it.
    template <typename T>
    T run(rt::Async<T> body) {
        auto task = runtime.spawn(boxed(std::move(body)));
        EXPECT_TRUE(drive([&] { return task.is_finished(); }));
        return std::move(**task.join());
    }

    // Waits in real time (a hang guard) until `done` holds.
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 400; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    // The page's row of a board, found by its serial number; -1 when it has none.
    int page_row(std::string_view board) {
        std::string serial = korvane::testing::board_serial(sim, board);
        const auto& rows = page->rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].device.info.serial_number == serial) return static_cast<int>(i);
        }
        return -1;
    }
    std::string status_of(std::string_view board) {
        int i = page_row(board);
        return i < 0 ? std::string("no row") : describe(page->rows()[i].status);
    }
    bool checked() { return !page->refreshing() && !page->rows().empty() && !page->any_checking(); }

    std::shared_ptr<app::AllDevices> page;
};

// --- Opening a device by its identity ---------------------------------------------------------

TEST_F(AllDevicesTest, OpeningByIdentityGivesTheDeviceOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::optional<korvane::sim::Fault> fault;
        bool unknown_identity = false;
        std::string expected;  // "" for opened
    };
    const std::vector<Case> cases = {
        {"answers", std::nullopt, false, ""},
        {"not plugged", std::nullopt, true, std::string(app::kDeviceUnplugged)},
        {"refuses", korvane::sim::Fault{.kind = "status", .request = "GetVersions", .status = 6},
         false,
         fmt::format("Failed to read the device's versions: {}",
                     client::text(client::DeviceErrorCode::IoError))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = sim.add(board(c.name, "1.0.0"));
        if (c.fault) sim.fault(name, *c.fault);
        auto identity = korvane::testing::board_identity(sim, name);
        if (c.unknown_identity) {
            identity = client::DeviceAddress::uuid(
                *client::Uuid::parse("00000000-0000-5000-8000-000000000000"));
        }
        auto opened = run(app::wait_for_answer(access(), identity));
        if (c.expected.empty()) {
            ASSERT_TRUE(opened.has_value()) << opened.error();
            EXPECT_EQ(opened->firmware.version, "1.0.0");
            EXPECT_EQ(opened->device.info.serial_number, korvane::testing::board_serial(sim, name));
            runtime.block_on(client::shutdown_transport(opened->transport));
        } else {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error(), c.expected);
        }
        EXPECT_TRUE(claimable(name));
        sim.remove(name);
    }
}

TEST_F(AllDevicesTest, AnOpenPastTheAnswerLimitNeverKeepsTheDeviceClaimed) {
    // Silent: the open would wait for ever. Late: the answer comes, but after the limit.
    struct Case {
        const char* name;
        korvane::sim::Fault fault;
    };
    const std::vector<Case> cases = {
        {"silent", {.kind = "silence", .request = "GetVersions"}},
        {"late", {.kind = "delay", .request = "GetVersions", .ms = 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = sim.add(board(c.name, "1.0.0"));
        sim.fault(name, c.fault);
        auto identity = korvane::testing::board_identity(sim, name);
        auto task = runtime.spawn(boxed(app::wait_for_answer(access(), identity)));
        ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
        clock->advance(app::kAnswerTimeout - 1ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(task.is_finished());
        clock->advance(1ms);
        auto result = task.join_for(10s);
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value());
        const auto& opened = ***result;
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), std::string(app::kDeviceDidNotAnswer));
        // Past the late answer too, the device is free for other programs.
        std::this_thread::sleep_for(600ms);
        EXPECT_TRUE(claimable(name));
        sim.remove(name);
    }
}

// --- Following a device through its restart ---------------------------------------------------

rt::Async<std::expected<client::OpenedDevice, std::string>> restart_and_wait(
    app::DeviceAccess access, client::DeviceAddress identity, BreakableListing* listing) {
    auto opened = co_await app::wait_for_answer(access, identity);
    if (!opened) co_return std::unexpected("could not open it: " + opened.error());
    const korvane::usb::DeviceId restarted = opened->device.info.id;
    co_await client::restart(std::move(opened->transport), false);
    if (listing) listing->broken = true;
    co_return co_await app::wait_for_restart(access, identity, restarted);
}

TEST_F(AllDevicesTest, TheRestartWaitPollsSettlesAndReopens) {
    // A device gone for a while, and one back so soon that no look falls into the time it was
    // gone: it comes back under a new identifier, which is how it is known to have restarted.
    struct Case {
        const char* name;
        std::uint32_t reboot_ms;
    };
    for (const Case& c : {Case{"a while", 200}, Case{"at once", 0}}) {
        SCOPED_TRACE(c.name);
        auto b = board(c.name, "1.0.0");
        b.reboot_ms = c.reboot_ms;
        std::string name = sim.add(b);
        const std::size_t before = clock->pauses().size();
        auto back =
            run(restart_and_wait(access(), korvane::testing::board_identity(sim, name), nullptr));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->firmware.version, "1.0.0");
        EXPECT_EQ(*sim.state(name).find("restarts")->as_u64(), 1u);
        // The open before the restart, a look every 250 ms until the device is gone and back,
        // half a second before it is opened again, and that open's own limit.
        auto all = clock->pauses();
        std::vector<app::Duration> pauses(all.begin() + static_cast<std::ptrdiff_t>(before),
                                          all.end());
        ASSERT_GE(pauses.size(), 4u);
        EXPECT_EQ(pauses.front(), app::kAnswerTimeout);
        EXPECT_EQ(pauses.back(), app::kAnswerTimeout);
        EXPECT_EQ(pauses[pauses.size() - 2], app::kRestartSettleDelay);
        for (std::size_t i = 1; i + 2 < pauses.size(); ++i) {
            EXPECT_EQ(pauses[i], app::kRestartPollInterval) << "pause " << i;
        }
        runtime.block_on(client::shutdown_transport(back->transport));
        sim.remove(name);
    }
}

TEST_F(AllDevicesTest, TheRestartWaitEndsWithWhatWentWrong) {
    struct Case {
        const char* name;
        std::function<void(const std::string& board)> prepare;
        std::string expected;
        bool break_listing = false;
    };
    const std::vector<Case> cases = {
        {"refuses to restart",
         [&](const std::string& b) {
             sim.fault(b, {.kind = "status", .request = "Restart", .status = 1});
         },
         std::string(app::kDeviceDidNotRestart)},
        {"never back", [&](const std::string& b) { sim.set(b, R"("reboot_ms":600000)"); },
         std::string(app::kDeviceDidNotComeBack)},
        {"back but silent",
         [&](const std::string& b) {
             // The first GetVersions (before the restart) is answered, the later ones not.
             sim.fault(b, {.kind = "delay", .request = "GetVersions", .ms = 0, .times = 1});
             sim.fault(b, {.kind = "silence", .request = "GetVersions"});
         },
         fmt::format("{}: {}", app::kDeviceDidNotComeBack, app::kDeviceDidNotAnswer)},
        {"listing fails", [](const std::string&) {}, "the bus went away", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = sim.add(board(c.name, "1.0.0"));
        c.prepare(name);
        auto breakable = std::make_shared<BreakableListing>(usb);
        app::DeviceAccess through = access();
        through.usb = breakable;
        auto start = clock->now();
        auto back = run(restart_and_wait(through, korvane::testing::board_identity(sim, name),
                                         c.break_listing ? breakable.get() : nullptr));
        ASSERT_FALSE(back.has_value());
        EXPECT_EQ(back.error(), c.expected);
        if (c.expected == app::kDeviceDidNotRestart) {
            // Listed at 30 s is not yet past the deadline; the look after it is.
            EXPECT_EQ(clock->now() - start, app::kRestartTimeout + app::kRestartPollInterval);
        }
        sim.remove(name);
    }
}

// --- The list and its checks ------------------------------------------------------------------

TEST_F(AllDevicesTest, ChecksRunTogetherAndOneThatDoesNotAnswerFailsAfterFiveSeconds) {
    sim.add(board("silent", "1.0.0"));
    sim.fault("silent", {.kind = "silence", .request = "GetVersions"});
    sim.add(board("b", "1.3.0"));
    sim.add(board("c", "1.0.0"));
    publish(Channel::Stable, kThreeSteps);
    open_page();
    klog::ScopedCapture capture;
    page->refresh();
    EXPECT_TRUE(page->refreshing());

    // The two that answer are checked while the first one still waits for its answer: the
    // checks do not wait for each other.
    ASSERT_TRUE(ui->run_until([&] {
        return page->rows().size() == 3 && status_of("b") != "Checking" &&
               status_of("c") != "Checking";
    }));
    EXPECT_EQ(status_of("silent"), "Checking");
    EXPECT_EQ(status_of("b"), "UpToDate -");
    EXPECT_EQ(status_of("c"), "Available 1.1.0 1.2.0 1.3.0");
    EXPECT_EQ(page->rows()[page_row("c")].firmware, "1.0.0");

    // Nothing is updated while a row is still checked.
    auto revision = page->revision();
    page->update_all();
    EXPECT_EQ(page->running_updates(), 0u);
    EXPECT_EQ(page->revision(), revision);
    EXPECT_EQ(status_of("c"), "Available 1.1.0 1.2.0 1.3.0");

    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    clock->advance(app::kAnswerTimeout - 1ms);
    ui->run_until([] { return false; }, 100ms);
    EXPECT_EQ(status_of("silent"), "Checking");
    clock->advance(1ms);
    ASSERT_TRUE(ui->run_until([&] { return status_of("silent") != "Checking"; }));
    EXPECT_EQ(status_of("silent"), "Failed Could not check for updates: The device did not answer");
    EXPECT_FALSE(page->rows()[page_row("silent")].firmware.has_value());
    EXPECT_TRUE(page->idle());

    auto warnings = capture->records_with("Could not check for firmware updates");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, klog::Level::Warn);
    EXPECT_EQ(warnings[0].target, "korvane_gui::all_devices");
    EXPECT_EQ(warnings[0].field_text("device"), korvane::testing::board_serial(sim, "silent"));
    EXPECT_EQ(warnings[0].field_text("channel"), "stable");
    EXPECT_EQ(warnings[0].field_text("error"), std::string(app::kDeviceDidNotAnswer));
    EXPECT_TRUE(claimable("silent"));
}

TEST_F(AllDevicesTest, EachRowShowsWhatItsCheckFoundOnThePagesChannel) {
    sim.add(board("behind", "1.0.0"));
    sim.add(board("current", "1.3.0"));
    sim.add(board("ahead", "2.0.0"));
    auto other = board("other", "1.0.0");
    other.bcd_device = 0x0300;
    sim.add(other);
    publish(Channel::Stable, kThreeSteps);
    open_page();
    page->refresh();
    ASSERT_TRUE(drive([&] { return checked(); }));

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"behind", "Available 1.1.0 1.2.0 1.3.0"},
        {"current", "UpToDate -"},
        {"ahead", "UpToDate 1.3.0"},
        {"other", "Unavailable " +
                      app::unavailable_text(korvane::releases::UnavailableReason::WrongHardware)},
    };
    for (const auto& [board, status] : expected) {
        EXPECT_EQ(status_of(board), status) << board;
    }
    EXPECT_EQ(page->rows()[page_row("ahead")].firmware, "2.0.0");

    // Nothing is published on Beta: every row is listed and checked again, and fails.
    klog::ScopedCapture capture;
    page->set_channel(Channel::Beta);
    EXPECT_EQ(page->channel(), Channel::Beta);
    EXPECT_TRUE(page->refreshing());
    ASSERT_TRUE(drive([&] { return checked(); }));
    std::string not_published =
        korvane::releases::UpdateError{korvane::releases::UpdateError::NotPublished{}}.text();
    for (const auto& [board, status] : expected) {
        EXPECT_EQ(status_of(board), "Failed Could not check for updates: " + not_published)
            << board;
        EXPECT_FALSE(page->rows()[page_row(board)].firmware.has_value()) << board;
    }
    auto warnings = capture->records_with("Could not check for firmware updates");
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0].field_text("channel"), "beta");
}

TEST_F(AllDevicesTest, AFailedListingShowsItsErrorAndNoRows) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, kThreeSteps);
    auto breakable = std::make_shared<BreakableListing>(usb);
    breakable->broken = true;
    open_page(Channel::Stable, breakable);
    page->refresh();
    ASSERT_TRUE(drive([&] { return !page->refreshing(); }));
    EXPECT_TRUE(page->rows().empty());
    EXPECT_EQ(page->list_error(), "Could not look for devices: the bus went away");

    // Checking again lists at once, and a listing that works clears the error.
    breakable->broken = false;
    page->check_again();
    EXPECT_TRUE(page->refreshing());
    EXPECT_FALSE(page->list_error().has_value());
    ASSERT_TRUE(drive([&] { return checked(); }));
    EXPECT_EQ(page->rows().size(), 1u);
}

TEST_F(AllDevicesTest, WithNoDeviceARefreshAskedForDuringTheListingStartsWhenItEnds) {
    auto counted = std::make_shared<BreakableListing>(usb);
    open_page(Channel::Stable, counted);
    page->refresh();
    // Asked for while the listing runs: remembered, and started as soon as the empty listing is
    // applied.
    page->check_again();
    EXPECT_TRUE(page->refresh_pending());
    ASSERT_TRUE(drive([&] { return !page->refreshing() && !page->refresh_pending(); }));
    EXPECT_EQ(counted->listings, 2);
    EXPECT_TRUE(page->rows().empty());
    EXPECT_FALSE(page->list_error().has_value());
    EXPECT_TRUE(page->idle());
}

TEST_F(AllDevicesTest, HotPlugReportsListAgainOnlyWhenTheSetChangedAndNothingRuns) {
    sim.add(board("a", "1.0.0"));
    sim.add(board("b", "1.0.0"));
    publish(Channel::Stable, kThreeSteps);
    auto listed = [&] { return std::move(*runtime.block_on(client::scan_devices(usb)).value()); };
    open_page();
    // Listings that start once the page is idle again (a listing started while another is
    // applied is not told apart; none of these is).
    int listings = 0;
    bool was_listing = false;
    auto watch = page->observe([&] {
        if (page->refreshing() && !was_listing) ++listings;
        was_listing = page->refreshing();
    });

    // During a listing a report is not even remembered.
    page->refresh();
    page->on_devices_changed({});
    EXPECT_FALSE(page->refresh_pending());
    ASSERT_TRUE(drive([&] { return checked(); }));
    EXPECT_EQ(page->rows().size(), 2u);
    EXPECT_EQ(listings, 1);
    EXPECT_FALSE(page->refreshing());

    // The same devices in another order: nothing.
    auto both = listed();
    std::reverse(both.begin(), both.end());
    auto revision = page->revision();
    page->on_devices_changed(both);
    EXPECT_EQ(page->revision(), revision);
    EXPECT_FALSE(page->refreshing());

    // One swapped for another, the count the same: listed again at once.
    sim.add(board("c", "1.0.0"));
    sim.unplug("b");
    page->on_devices_changed(listed());
    EXPECT_TRUE(page->refreshing());
    ASSERT_TRUE(drive([&] { return checked(); }));
    EXPECT_GE(page_row("c"), 0);
    EXPECT_LT(page_row("b"), 0);

    // While a check runs, a change is remembered and listed once the last check has ended.
    sim.fault("a", {.kind = "silence", .request = "GetVersions", .times = 1});
    page->check_again();
    ASSERT_TRUE(ui->run_until([&] { return !page->refreshing() && status_of("c") != "Checking"; }));
    ASSERT_EQ(status_of("a"), "Checking");
    sim.plug("b");
    page->on_devices_changed(listed());
    EXPECT_TRUE(page->refresh_pending());
    EXPECT_FALSE(page->refreshing());
    const int before = listings;
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    clock->advance(app::kAnswerTimeout);
    ASSERT_TRUE(drive([&] { return checked() && page->rows().size() == 3; }));
    EXPECT_EQ(listings, before + 1);
    EXPECT_FALSE(page->refresh_pending());
}

// --- Updating them all --------------------------------------------------------------------------

TEST_F(AllDevicesTest, UpdateAllStartsEveryRowThatOffersAnUpdateAndNothingElse) {
    sim.add(board("a", "1.0.0"));
    sim.add(board("current", "1.1.0"));
    sim.add(board("c", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.1.0"}});
    open_page();
    page->refresh();
    // Refused while the listing runs.
    page->update_all();
    EXPECT_EQ(page->running_updates(), 0u);
    ASSERT_TRUE(drive([&] { return checked(); }));

    page->update_all();
    EXPECT_EQ(page->running_updates(), 2u);
    EXPECT_EQ(status_of("a"), "Downloading 1.1.0 1/1");
    EXPECT_EQ(status_of("c"), "Downloading 1.1.0 1/1");
    EXPECT_EQ(status_of("current"), "UpToDate -");
    // A second click while they run, a hot-plug report of the same devices and checking again
    // change nothing.
    auto listed = runtime.block_on(client::scan_devices(usb));
    ASSERT_TRUE(listed.has_value() && listed->has_value());
    auto revision = page->revision();
    page->update_all();
    page->on_devices_changed(**listed);
    page->check_again();
    page->set_channel(Channel::Nightly);
    EXPECT_EQ(page->revision(), revision);
    EXPECT_EQ(page->running_updates(), 2u);
    EXPECT_EQ(page->channel(), Channel::Stable);

    ASSERT_TRUE(drive([&] { return page->running_updates() == 0; }));
    EXPECT_EQ(status_of("a"), "Updated 1.1.0");
    EXPECT_EQ(status_of("c"), "Updated 1.1.0");
    EXPECT_EQ(status_of("current"), "UpToDate -");
    EXPECT_EQ(page->rows()[page_row("a")].firmware, "1.1.0");
    EXPECT_EQ(sim.version("a"), "1.1.0");
    EXPECT_EQ(*sim.state("current").find("updates")->as_u64(), 0u);
    // The rows stay as they ended; the page does not list by itself.
    EXPECT_FALSE(page->refreshing());
    EXPECT_TRUE(claimable("a"));
    EXPECT_TRUE(claimable("c"));
}

TEST_F(AllDevicesTest, AFailedStepEndsOnlyThatDeviceAndItsLaterStepsAreNotTried) {
    sim.add(board("old", "1.0.0"));
    sim.add(board("refuses", "1.0.0"));
    sim.fault("refuses", {.kind = "status", .request = "FinaliseUpdate", .status = 5});
    // The first release's image still declares the version the devices run.
    publish(Channel::Stable, {{.version = "1.1.0", .image_version = "1.0.0"},
                              {.version = "1.2.0", .requires_firmware = "1.1.0"}});
    open_page();
    page->refresh();
    ASSERT_TRUE(drive([&] { return checked(); }));
    ASSERT_EQ(status_of("old"), "Available 1.1.0 1.2.0");
    klog::ScopedCapture capture;
    page->update_all();
    ASSERT_TRUE(drive([&] { return page->running_updates() == 0; }));

    EXPECT_EQ(status_of("old"),
              "Failed Update failed: The device still runs 1.0.0 after installing 1.1.0, so that "
              "update did not take.");
    EXPECT_EQ(
        status_of("refuses"),
        fmt::format("Failed Update failed: {}",
                    client::text(client::DeviceErrorCode::UpdateFinalisationIncorrectCrcOrHmac)));
    auto count = [&](std::string_view board, std::string_view request) {
        auto r = sim.requests(board);
        return std::count(r.begin(), r.end(), request);
    };
    EXPECT_EQ(count("old", "PrepareUpdate"), 1);
    EXPECT_EQ(count("old", "Restart"), 1);
    // A step that failed asks for no restart.
    EXPECT_EQ(count("refuses", "PrepareUpdate"), 1);
    EXPECT_EQ(count("refuses", "Restart"), 0);

    auto failures = capture->records_with("Firmware update failed");
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& f : failures) {
        EXPECT_EQ(f.level, klog::Level::Error);
        EXPECT_EQ(f.target, "korvane_gui::all_devices");
        ASSERT_FALSE(f.span_names.empty());
        EXPECT_EQ(f.span_names.front(), "firmware_update");
    }
    EXPECT_TRUE(claimable("old"));
    EXPECT_TRUE(claimable("refuses"));
}

TEST_F(AllDevicesTest, ARowsProgressRedrawsThatRowAloneAndOnlyAsOftenAsTheClockAllows) {
    sim.add(board("a", "1.0.0"));
    sim.add(board("current", "1.1.0"));
    // Twenty blocks to write, each acknowledged with a fraction.
    publish(Channel::Stable, {{.version = "1.1.0", .image_size = 20 * client::kUpdateBlockSize}});
    open_page();
    page->refresh();
    ASSERT_TRUE(drive([&] { return checked(); }));

    std::size_t whole = 0;
    std::vector<std::pair<std::size_t, std::string>> redrawn;  // row, status
    auto watch = page->observe([&] { ++whole; });
    auto watch_rows = page->observe_rows([&](std::size_t index) {
        redrawn.emplace_back(index, describe_progress(page->rows()[index].status));
    });
    page->update_all();
    EXPECT_EQ(whole, 1u);

    // The page's clock stands still while the step runs: of each phase's fractions only the
    // first and the last reach the page, each phase and the restart in order.
    ASSERT_TRUE(ui->run_until([&] { return status_of("a") == "Restarting 1.1.0"; }));
    EXPECT_EQ(whole, 1u) << "a row's progress changes nothing else on the page";
    const std::size_t a = static_cast<std::size_t>(page_row("a"));
    std::vector<std::string> statuses;
    for (const auto& [index, status] : redrawn) {
        EXPECT_EQ(index, a);
        statuses.push_back(status);
    }
    // The download may come in one piece: then its first fraction is its last.
    ASSERT_GE(statuses.size(), 5u);
    if (statuses.size() == 6) {
        EXPECT_TRUE(statuses[0].starts_with("Downloading 1.1.0 1/1 ")) << statuses[0];
        statuses.erase(statuses.begin());
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"Downloading 1.1.0 1/1 100%",
                                                  "Writing 1.1.0 1/1 0%", "Writing 1.1.0 1/1 100%",
                                                  "Finalizing 1.1.0 1/1", "Restarting 1.1.0"}));
    auto requests = sim.requests("a");
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "WriteUpdateBlock"), 20);

    // The outcome changes the page: the count of running updates.
    ASSERT_TRUE(drive([&] { return page->running_updates() == 0; }));
    EXPECT_EQ(status_of("a"), "Updated 1.1.0");
    EXPECT_EQ(whole, 2u);
}

TEST(RowProgressThrottle, DropsOnlyFractionsWithinATenthOfASecondOfTheLastOneSent) {
    auto updating = [](const char* to, std::uint64_t step, app::FirmwarePhase phase) {
        return app::DeviceRowStatus(row::Updating{to, std::move(phase), step, 2});
    };
    struct Case {
        int at_ms;
        app::DeviceRowStatus status;
        bool sent;
    };
    const Case cases[] = {
        {0, updating("1.1.0", 1, phase::Downloading{0.1f}), true},  // the phase's first
        {10, updating("1.1.0", 1, phase::Downloading{0.2f}), false},
        {99, updating("1.1.0", 1, phase::Downloading{0.3f}), false},
        // A tenth of a second after the last one sent, not after the last one dropped.
        {100, updating("1.1.0", 1, phase::Downloading{0.4f}), true},
        {150, updating("1.1.0", 1, phase::Downloading{0.5f}), false},
        {160, updating("1.1.0", 1, phase::Downloading{1.0f}), true},  // the phase's last
        {161, updating("1.1.0", 1, phase::Writing{0.0f}), true},      // another phase
        {162, updating("1.1.0", 1, phase::Writing{0.5f}), false},
        {163, updating("1.1.0", 1, phase::Finalizing{}), true},
        {164, app::DeviceRowStatus(row::Restarting{"1.1.0"}), true},
        {165, app::DeviceRowStatus(row::Restarting{"1.1.0"}), true},
        {166, updating("1.2.0", 2, phase::Downloading{0.0f}), true},  // another step
        {167, updating("1.2.0", 2, phase::Downloading{0.1f}), false},
        {300, updating("1.2.0", 2, phase::Downloading{0.2f}), true},
    };
    app::RowProgressThrottle throttle;
    const app::Clock::TimePoint start{};
    for (const Case& c : cases) {
        EXPECT_EQ(throttle.pass(c.status, start + std::chrono::milliseconds(c.at_ms)), c.sent)
            << c.at_ms << " ms: " << describe_progress(c.status);
    }
}

// A write that stalls right after a fraction the throttle dropped still shows that fraction once
// the interval has passed; what a later status replaced is never sent, nor anything after the end.
TEST_F(AllDevicesTest, AFractionHeldBackIsSentWhenItsIntervalHasPassedUnlessALaterOneWent) {
    std::mutex mutex;
    std::vector<std::string> sent;
    auto seen = [&] {
        std::lock_guard lock(mutex);
        return sent;
    };
    auto [wake, woken] = rt::unbounded_channel<std::monostate>();
    auto statuses = std::make_shared<app::RowProgress>(
        [&](app::DeviceRowStatus status) {
            std::lock_guard lock(mutex);
            sent.push_back(describe_progress(status));
        },
        clock, std::move(wake));
    auto task = runtime.spawn(app::send_held_back(statuses, std::move(woken)));
    auto writing = [](float fraction) {
        return app::DeviceRowStatus(row::Updating{"1.1.0", phase::Writing{fraction}, 1, 1});
    };

    statuses->send(writing(0.0f));
    statuses->send(writing(0.2f));  // held back
    statuses->send(writing(0.4f));  // held back in its place
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(seen(), std::vector<std::string>{"Writing 1.1.0 1/1 0%"});
    clock->advance(app::kRowProgressInterval);
    ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
    EXPECT_EQ(seen().back(), "Writing 1.1.0 1/1 40%");
    EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }))
        << "nothing is held back, so nothing waits on the clock";

    // A later status goes first: what was held back before it is dropped for good.
    statuses->send(writing(0.6f));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    statuses->send(writing(1.0f));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    clock->advance(app::kRowProgressInterval);
    EXPECT_EQ(seen(), (std::vector<std::string>{"Writing 1.1.0 1/1 0%", "Writing 1.1.0 1/1 40%",
                                                "Writing 1.1.0 1/1 100%"}));

    // Once closed, what is held back stays so.
    clock->advance(app::kRowProgressInterval);
    statuses->send(app::DeviceRowStatus(row::Updating{"1.2.0", phase::Downloading{0.0f}, 2, 2}));
    statuses->send(app::DeviceRowStatus(row::Updating{"1.2.0", phase::Downloading{0.5f}, 2, 2}));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    statuses->close();
    clock->advance(app::kRowProgressInterval);
    task.abort();
    (void)task.join();
    EXPECT_EQ(seen().size(), 4u);
    EXPECT_EQ(seen().back(), "Downloading 1.2.0 2/2 0%");
}

TEST_F(AllDevicesTest, ThreeDevicesUpdateTogetherThroughThreeStepsAndOneFailsMidway) {
    for (const char* name : {"a", "b", "c"}) sim.add(board(name, "1.0.0"));
    publish(Channel::Stable, kThreeSteps);
    start_updater();
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 3; }));
    controller->connect_device(3);
    page = controller->all_devices();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(drive([&] { return checked(); }));
    EXPECT_TRUE(root->confirm_close());

    // Every status each row shows, in order, without repeats.
    std::map<std::string, std::vector<std::string>> seen;
    std::vector<std::pair<std::string, std::size_t>> outcomes;  // board, updates still running
    bool listed_again = false;
    auto record = [&] {
        listed_again = listed_again || page->refreshing();
        for (const char* board : {"a", "b", "c"}) {
            std::string now = status_of(board);
            auto& list = seen[board];
            if (!list.empty() && list.back() == now) continue;
            list.push_back(now);
            if (now.starts_with("Updated") || now.starts_with("Failed")) {
                outcomes.emplace_back(board, page->running_updates());
            }
        }
    };
    auto watch = page->observe(record);
    auto watch_rows = page->observe_rows([&](std::size_t) { record(); });
    klog::ScopedCapture capture;
    page->update_all();
    EXPECT_EQ(page->running_updates(), 3u);

    // While they update: the window stays open, the chooser and the channel stay as they are.
    EXPECT_FALSE(root->confirm_close());
    ASSERT_EQ(ui->prompts.size(), 1u);
    EXPECT_EQ(ui->prompts[0], (app::Prompt{"An update is in progress",
                                           "Wait for it to finish before closing Korvane.",
                                           {"OK"}}));
    EXPECT_TRUE(root->update_running());
    EXPECT_FALSE(controller->device_choice_enabled());
    root->set_channel(Channel::Beta);
    EXPECT_EQ(root->settings().channel, Channel::Stable);
    EXPECT_EQ(page->channel(), Channel::Stable);

    // b's second restart is refused: it stays on the bus until the deadline passes.
    ASSERT_TRUE(drive([&] { return status_of("b") == "Restarting 1.1.0"; }));
    sim.wait_until(
        "b", [](const korvane::json::Value& s) { return *s.find("restarts")->as_u64() >= 1; });
    sim.fault("b", {.kind = "status", .request = "Restart", .status = 1});
    ASSERT_TRUE(drive([&] { return page->running_updates() == 0; }, 180s));

    std::vector<std::string> all_three;
    for (const char* version : {"1.1.0", "1.2.0", "1.3.0"}) {
        std::string step = fmt::format("{}/3", version == std::string("1.1.0")   ? 1
                                               : version == std::string("1.2.0") ? 2
                                                                                 : 3);
        for (const char* what : {"Downloading", "Writing", "Finalizing"}) {
            all_three.push_back(fmt::format("{} {} {}", what, version, step));
        }
        all_three.push_back(fmt::format("Restarting {}", version));
    }
    std::vector<std::string> whole = all_three;
    whole.push_back("Updated 1.3.0");
    EXPECT_EQ(seen["a"], whole);
    EXPECT_EQ(seen["c"], whole);
    std::vector<std::string> midway(all_three.begin(), all_three.begin() + 8);
    midway.push_back("Failed Update failed: The device did not restart");
    EXPECT_EQ(seen["b"], midway);

    // b, waiting out its deadline, ends last: until then the page counts as updating.
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].second, 2u);
    EXPECT_EQ(outcomes[1].second, 1u);
    EXPECT_EQ(outcomes[2], (std::pair<std::string, std::size_t>{"b", 0}));
    EXPECT_FALSE(listed_again) << "the restarts' hot-plug reports must not list the devices again";
    for (const char* name : {"a", "c"}) {
        EXPECT_EQ(sim.version(name), "1.3.0");
        EXPECT_EQ(*sim.state(name).find("restarts")->as_u64(), 3u);
        EXPECT_EQ(page->rows()[page_row(name)].firmware, "1.3.0");
        EXPECT_TRUE(claimable(name));
    }
    // Written, but never restarted into.
    EXPECT_EQ(sim.version("b"), "1.1.0");

    // One span per device, for its whole plan.
    std::map<std::string, std::string> serials;
    for (const char* name : {"a", "b", "c"}) {
        serials[korvane::testing::board_serial(sim, name)] = name;
    }
    std::set<std::string> spanned;
    for (const auto& span : capture->spans()) {
        if (span.name != "firmware_update") continue;
        auto field = [&](std::string_view n) { return field_text(span.fields, n); };
        EXPECT_EQ(span.target, "korvane_gui::all_devices");
        EXPECT_EQ(field("from"), "1.0.0");
        EXPECT_EQ(field("to"), "1.3.0");
        EXPECT_EQ(field("steps"), "3");
        EXPECT_EQ(field("all_devices"), "true");
        EXPECT_TRUE(span.closed);
        spanned.insert(serials[field("device")]);
    }
    EXPECT_EQ(spanned, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(capture->records_with("Firmware updates installed").size(), 2u);
    auto failed = capture->records_with("Firmware update failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field_text("error"), std::string(app::kDeviceDidNotRestart));

    EXPECT_TRUE(root->confirm_close());
    EXPECT_TRUE(controller->device_choice_enabled());
}

// Every board unplugged while its image still trickles in: each row's step ends at once, as on
// the Device page, nothing of it written, and the window may close.
TEST_F(AllDevicesTest, AnUnplugDuringTheDownloadEndsThatRowsStepAtOnce) {
    const std::string image = korvane::testing::firmware_image("1.1.0");
    bucket.trickle("/trickle.bin", image, 50ms);
    serve();
    bucket.put(korvane::releases::manifest_url(Channel::Stable, ""),
               fmt::format(R"({{"schemaVersion":3,"version":"1.1.0","protocolVersion":1,)"
                           R"("hardwareRevision":2,"image":{{"href":"{}","sha256":null}}}})",
                           bucket.url("/trickle.bin")));
    for (const char* name : {"a", "b"}) sim.add(board(name, "1.0.0"));
    start_updater();
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 2; }));
    controller->connect_device(2);
    page = controller->all_devices();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(drive([&] { return checked(); }));
    page->update_all();
    ASSERT_EQ(page->running_updates(), 2u);
    auto downloading = [&](std::string_view name) {
        const int i = page_row(name);
        if (i < 0) return false;
        const auto* u = std::get_if<row::Updating>(&page->rows()[i].status);
        const auto* d = u ? std::get_if<phase::Downloading>(&u->phase) : nullptr;
        return d && d->fraction > 0.0f;
    };
    ASSERT_TRUE(drive([&] { return downloading("a") && downloading("b"); }));
    EXPECT_FALSE(root->confirm_close());

    sim.unplug("a");
    sim.unplug("b");
    ASSERT_TRUE(drive([&] { return page->running_updates() == 0; }, 20s))
        << status_of("a") << " / " << status_of("b");
    for (const char* name : {"a", "b"}) {
        EXPECT_EQ(status_of(name), "Failed Update failed: The device was unplugged") << name;
        const auto requests = sim.requests(name);
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "PrepareUpdate"), 0)
            << name << ": nothing was written";
    }
    EXPECT_TRUE(root->confirm_close());
}

TEST_F(AllDevicesTest, TheUpdaterHandsItsLinkToThePageAndGetsTheChooserBack) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.1.0"}});
    start_updater();
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 1; }));
    controller->open_chosen_device(true);
    ASSERT_TRUE(drive([&] {
        return controller->device_state().connected() &&
               std::holds_alternative<phase::Available>(controller->phase());
    }));
    ASSERT_TRUE(drive([&] { return !controller->request_in_flight(); }));

    // The row after the devices is all devices: the link goes to the page, which lets it go
    // before its own check opens the device again.
    controller->connect_device(1);
    page = controller->all_devices();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(controller->has_connection());
    EXPECT_TRUE(controller->device_state().not_connected());
    EXPECT_EQ(controller->device_state().message(), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<phase::Idle>(controller->phase()));
    EXPECT_FALSE(controller->device_choice_enabled());
    // Choosing it again, and opening a device, do nothing while the page is shown.
    controller->connect_device(1);
    EXPECT_EQ(controller->all_devices(), page);
    controller->open_chosen_device(true);
    EXPECT_TRUE(controller->device_state().not_connected());
    ASSERT_TRUE(drive([&] { return checked(); }));
    EXPECT_EQ(status_of("a"), "Available 1.1.0");
    EXPECT_TRUE(controller->device_choice_enabled());

    // A board plugged in reaches the page through the DeviceController's listing.
    auto redraws = controller->revision();
    sim.add(board("b", "1.1.0"));
    ASSERT_TRUE(drive([&] { return page->rows().size() == 2 && checked(); }));
    EXPECT_EQ(status_of("b"), "UpToDate -");
    EXPECT_GT(controller->revision(), redraws) << "the page's changes redraw the window";

    // The channel goes to the page, which checks every row again on it.
    root->set_channel(Channel::Beta);
    EXPECT_EQ(root->settings().channel, Channel::Beta);
    EXPECT_EQ(page->channel(), Channel::Beta);
    EXPECT_TRUE(page->refreshing());
    ASSERT_TRUE(drive([&] { return checked(); }));
    EXPECT_TRUE(status_of("a").starts_with("Failed Could not check for updates: "));

    // A single device's row releases the page and opens that device.
    std::weak_ptr<app::AllDevices> released = page;
    page.reset();
    controller->connect_device(0);
    EXPECT_EQ(controller->all_devices(), nullptr);
    EXPECT_TRUE(released.expired());
    EXPECT_TRUE(drive([&] { return controller->device_state().connected(); }));
}

}  // namespace
