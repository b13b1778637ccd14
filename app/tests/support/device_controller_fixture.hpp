#pragma once
// The Device page's controller, under the main window's root, against the project's simulated
// Korvane on the simulated bus (its USB side and, for bootloader updates, its serial ports) and a
// release bucket on a loopback HTTPS server. The GUI side is the fake toolkit: posted work runs
// when the test drains it, and its timers (the half-second wait after a hot-plug arrival) run on
// a fake clock; the tasks' waits and time limits (the fifteen-second retry after a restart, the
// ten-second limits of an open and a request) run on a manual clock that only the test moves. So
// no wait takes real time.
//
//     class MyTest : public korvane::testing::DeviceControllerFixture {};
//     TEST_F(MyTest, ...) { sim.add(board("a", "1.0.0")); start(); connect(); ... }

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_ui.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/app/root.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/hw/serial.hpp"
#include "korvane/hw/simbus.hpp"
#include "korvane/hw/usb.hpp"
#include "korvane/sim/harness.hpp"
#include "manual_clock.hpp"
#include "releases_fixture.hpp"
#include "signing_kit.hpp"
#include "user_folders.hpp"

namespace korvane::testing {

inline std::vector<std::string> versions(const std::vector<releases::Release>& steps) {
    std::vector<std::string> out;
    for (const auto& r : steps) out.push_back(r.version);
    return out;
}

// A field's value as text; "" when absent.
inline std::string field_text(const log::Fields& fields, std::string_view name) {
    for (const auto& f : fields) {
        if (f.name == name) {
            return std::visit([](const auto& v) { return fmt::format("{}", v); }, f.value);
        }
    }
    return {};
}

inline std::size_t count(const std::vector<std::string>& names, std::string_view name) {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// The USB layer of the bus without hot-plug events.
class NoHotplug final : public usb::Backend {
  public:
    explicit NoHotplug(std::shared_ptr<usb::Backend> inner) : inner_(std::move(inner)) {}
    std::string_view name() const override { return "no-hotplug"; }
    rt::Async<std::expected<std::vector<usb::DeviceInfo>, usb::Error>> list() override {
        return inner_->list();
    }
    std::expected<usb::Watch, usb::Error> watch() override {
        return std::unexpected(
            usb::Error{usb::Error::Kind::Unsupported, "no hot-plug on this bus"});
    }
    rt::Async<std::expected<usb::Device, usb::Error>> open(const usb::DeviceInfo& device) override {
        return inner_->open(device);
    }

  private:
    std::shared_ptr<usb::Backend> inner_;
};

inline sim::BoardConfig board(std::string name, std::string version) {
    sim::BoardConfig b;
    b.name = std::move(name);
    b.version = std::move(version);
    b.protocol = 1;
    return b;
}

class DeviceControllerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_.emplace("controller-test-");
        home_ = scratch_->path();
        folders_.emplace(home_);
    }
    void TearDown() override {
        controller.reset();
        root.reset();
        folders_.reset();
        scratch_.reset();
    }

    // Starts the bucket: routes of a test's own come before, documents after.
    void serve() {
        if (!served_) bucket.start();
        served_ = true;
    }
    void publish(releases::Channel channel, const std::vector<PublishedRelease>& chain) {
        serve();
        publish_chain(bucket, channel, chain);
    }

    // `image`: the bootloader the DeviceController offers (none: the build's, which tests do not
    // carry).
    void start(std::shared_ptr<usb::Backend> backend = {},
               std::optional<bootloader::BootloaderImage> image = std::nullopt) {
        serve();
        // The bus's connection outlives a page: a board added since the last one (a test of
        // several cases) has its arrival on the way to it. One round trip hands every such event
        // out before the new page subscribes, so that none reaches it late: its half-second wait
        // on the fake toolkit's clock could otherwise still be pending when a restart begins, and
        // end that wait with the board's appearance from before the restart.
        (void)bus->call_blocking("usb.list", simbus::Params{});
        app::Config config = app::Config::build_settings();
        config.releases_base_url = bucket.base();
        config.ca_file = bucket.pki().ca_file();
        auto made = app::Root::create(app::RootContext{
            .runtime = &runtime,
            .ui = ui,
            .config = config,
            .hardware = app::Hardware{backend ? backend : usb, ports},
            .settings = app::load_settings(),
            .bootloader_image = std::move(image),
            .clock = clock,
            .request_jobs = request_jobs,
            .low_speed_time = low_speed_time,
        });
        ASSERT_TRUE(made.has_value()) << made.error();
        root = std::move(*made);
        controller = root->device_controller();
    }

    // Runs posted work until `done` holds. When the GUI side is idle, a timer that falls due
    // within the arrival delay (a hot-plug arrival's) is run, the way time would pass.
    bool drive(const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (ui->run_until(done, std::chrono::milliseconds(50))) return true;
            if (!controller->device_state().connecting())
                ui->advance_to_next_timer(app::kArrivalDelay);
        }
        return true;
    }

    // Moves the tasks' clock on by `by` once a task waits on it (a time limit, or the retry after
    // a restart), so that the wait is armed before the time passes.
    void advance_clock(app::Duration by) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (clock->sleepers() == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no task waits on the clock";
            ui->run_until([] { return false; }, std::chrono::milliseconds(1));
        }
        clock->advance(by);
    }

    bool connected() const { return controller->device_state().connected(); }
    // The phase, for failure messages.
    std::string phase_text() const {
        const auto& p = controller->phase();
        if (auto* f = std::get_if<app::phase::Failed>(&p)) return "Failed: " + f->message;
        if (auto* u = std::get_if<app::phase::Unavailable>(&p)) return "Unavailable: " + u->reason;
        return fmt::format("phase {}", p.index());
    }
    template <typename P>
    bool in_phase() const {
        return std::holds_alternative<P>(controller->phase());
    }

    // Lists the devices and connects the only one, then waits for its check and its Wi-Fi read.
    void connect() {
        ASSERT_TRUE(drive([&] { return !controller->devices().empty(); }));
        controller->open_chosen_device(true);
        settle();
    }
    // Connected, its check done and its Wi-Fi read back with the link.
    void settle() {
        ASSERT_TRUE(drive([&] {
            return connected() && !in_phase<app::phase::Checking>() && controller->has_connection();
        }));
    }

    // The chooser row of a board.
    // Restarts the connected board, which then stays off the bus until the test plugs it in.
    void restart_and_keep_away(const std::string& board) {
        sim.set(board, R"("reboot_ms":600000)");
        controller->restart_and_reopen();
        sim.wait_until(board, [](const json::Value& s) { return !*s.find("plugged")->as_bool(); });
    }
    // Whether a hot-plug arrival has armed its half-second wait (waiting for it to come).
    bool arrival_armed() {
        return ui->run_until([&] {
            auto next = ui->next_timer_in();
            return next && *next <= app::kArrivalDelay;
        });
    }

    std::size_t row_of(const std::string& name) {
        std::string serial(*sim.state(name).find("serial")->as_string());
        for (std::size_t i = 0; i < controller->devices().size(); ++i)
            if (controller->devices()[i].info.serial_number == serial) return i;
        return std::size_t{99};
    }

    // What a test does on a link of its own.
    using LinkUse = std::function<rt::Async<bool>(client::Transport&)>;

    // Opens the board on a link of the test's own, as another program would, and runs `use` on
    // it, trying again for a while when the board is claimed (by the DeviceController, say). True
    // once the board could be opened and `use` answered true.
    bool with_own_link(const std::string& board, const LinkUse& use) {
        auto other = usb::make_sim_backend(simbus::Client::create(sim.socket_path()));
        std::string serial(*sim.state(board).find("serial")->as_string());
        auto attempt = [](std::shared_ptr<usb::Backend> backend, std::string wanted,
                          LinkUse body) -> rt::Async<bool> {
            auto listed = co_await client::list_devices(backend);
            if (!listed) co_return false;
            for (const auto& device : *listed) {
                if (device.info.serial_number != wanted) continue;
                auto transport = co_await client::open_usb_transport(device);
                if (!transport) co_return false;
                bool done = co_await body(*transport);
                co_await client::shutdown_transport(*transport);
                co_return done;
            }
            co_return false;
        };
        for (int i = 0; i < 100; ++i) {
            auto r = runtime.block_on(attempt(other, serial, use));
            if (r && *r) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Whether another program could claim the board's interface now (the DeviceController let it
    // go).
    bool claimable(const std::string& board) {
        return with_own_link(board, [](client::Transport&) -> rt::Async<bool> { co_return true; });
    }

    // Runs posted work until the saves of every root given have ended (a save runs as a task).
    bool saves_ended(std::initializer_list<std::shared_ptr<app::Root>> roots) {
        return ui->run_until([&] {
            return std::none_of(roots.begin(), roots.end(),
                                [](const auto& r) { return r->saving(); });
        });
    }
    bool saves_ended() { return saves_ended({root}); }

    std::string read_settings_file() const {
        std::ifstream in(home_ / "Korvane" / "settings.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::optional<TempFolder> scratch_;
    std::optional<UserFolders> folders_;
    std::filesystem::path home_;
    bool served_ = false;
    sim::Simulator sim;
    std::shared_ptr<simbus::Client> bus = simbus::Client::create(sim.socket_path());
    std::shared_ptr<usb::Backend> usb = usb::make_sim_backend(bus);
    std::shared_ptr<serial::Backend> ports = serial::make_sim_backend(bus);
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    Bucket bucket;
    std::shared_ptr<FakeUi> ui = std::make_shared<FakeUi>();
    // The clock of the runtime side's waits (the all-devices page's); the GUI side's run on `ui`.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // What the Device page's requests send; none: the device's own.
    std::shared_ptr<const app::DeviceRequestJobs> request_jobs;
    // How long the shared client lets a transfer trickle; none: the program's 30 s.
    std::optional<app::Duration> low_speed_time;
    std::shared_ptr<app::Root> root;
    std::shared_ptr<app::DeviceController> controller;
};

}  // namespace korvane::testing
