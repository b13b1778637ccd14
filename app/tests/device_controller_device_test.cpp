// The Device page's device requests against the simulated Korvane: Identify, the Wi-Fi settings
// (read on connect, the save rules, Reset, Restart Now, a device changing hands) and the
// bootloader update through the simulated chip's ROM bootloader, from the banner and from boot
// mode after a failed attempt.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device_controller_fixture.hpp"
#include "device_requests.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/app/device_view.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/network.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/core/log.hpp"
#include "korvane/testing/test_bootloader.hpp"

using namespace std::chrono_literals;
namespace app = korvane::app;
namespace client = korvane::client;
namespace klog = korvane::log;
namespace phase = korvane::app::phase;
namespace rt = korvane::rt;
namespace serial = korvane::serial;
using client::WifiMode;
using korvane::releases::Channel;
using korvane::testing::board;
using korvane::testing::count;
using korvane::testing::field_text;

namespace {

// The serial ports of the bus, with faults of the machine's own: a port that cannot be opened
// (another program holds it), and a listing whose answer is held back until the test lets it go.
class FlakyPorts final : public serial::Backend {
  public:
    // Wraps the real backend instead of replacing it, so whatever is not made to fail here behaves
    // as the simulated bus does.
    explicit FlakyPorts(std::shared_ptr<serial::Backend> inner) : inner_(std::move(inner)) {}
    std::string_view name() const override { return "flaky"; }
    // The listing is taken before the wait, so a held answer describes the bus as it was when
    // asked, however much has changed since. The exchange makes one request hold exactly one
    // listing; later calls pass through. A held call blocks its thread until the test sets
    // release_held, so a test that holds a listing must also release it.
    std::expected<std::vector<serial::PortInfo>, serial::SerialError> list_ports() override {
        auto listed = inner_->list_ports();
        if (hold_next_list.exchange(false)) {
            ++held;
            while (!release_held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++late_answers;
        }
        return listed;
    }
    // Counts each attempt, refused ones included, so tests can tell how many flashers went for a
    // port. fetch_sub returns the value before the subtraction: with refused_opens at 1, the first
    // open sees 1 and is refused, and the next sees 0 and goes through.
    std::expected<std::unique_ptr<serial::Port>, serial::SerialError> open_port(
        const std::string& port) override {
        ++opens;
        if (refused_opens.fetch_sub(1) > 0) {
            return std::unexpected(
                serial::SerialError{serial::SerialError::Kind::Open, port + " is in use"});
        }
        // The subtraction has just taken the counter below zero. Setting it back keeps its
        // meaning, the number of refusals still to come.
        refused_opens = 0;
        return inner_->open_port(port);
    }

    // Atomic because the test sets and reads these while listing and opening may run on another
    // thread.
    std::atomic<int> refused_opens{0};
    std::atomic<bool> hold_next_list{false};
    std::atomic<int> held{0};  // listings taken and held back
    std::atomic<bool> release_held{false};
    std::atomic<int> late_answers{0};
    std::atomic<int> opens{0};

  private:
    std::shared_ptr<serial::Backend> inner_;
};

class DeviceControllerDeviceTest : public korvane::testing::DeviceControllerFixture {
  protected:
    // Valid only once the settings have been read, because it reads through the optional
    // unchecked. It returns a reference into the live section, so a test that compares before and
    // after has to take a copy.
    const client::NetworkSettings& settings() const {
        return *controller->network().state().device_settings;
    }
    // True when neither a device request nor a check for releases is running. It says nothing
    // about success, so the tests that need a result ask for it separately.
    bool settled() const {
        return !controller->request_in_flight() && !in_phase<phase::Checking>();
    }
    // Connects and waits for the Wi-Fi read of the connect.
    void connect_and_read() {
        // An ASSERT in a helper leaves the helper only, so the test itself goes on after a failure
        // here.
        connect();
        ASSERT_TRUE(
            drive([&] { return settled() && controller->network().state().device_settings; }));
    }

    // Sets the board's Wi-Fi settings through a link of the test's own, as another program
    // could: back to the defaults, then `change`. The DeviceController must not hold the board.
    void put_network(const std::string& name, std::optional<client::NetworkSettingsChange> wanted) {
        // Resets first, so that what an earlier case left on the board cannot leak into the next
        // one. The coroutine reads `wanted` through the closure object, which therefore has to
        // live until the coroutine ends; `put` does, as it stays in scope until with_own_link has
        // returned.
        auto put = [wanted](client::Transport& link) -> rt::Async<bool> {
            if (!(co_await client::reset_network_settings(link))) co_return false;
            if (!wanted) co_return true;
            auto set = co_await client::set_network_settings(link, *wanted);
            co_return set.has_value();
        };
        ASSERT_TRUE(with_own_link(name, put)) << "could not set the board's Wi-Fi settings";
    }

    // Boards a and b on the bus; a connected, its check done and its Wi-Fi settings read.
    void connect_first_of_two() {
        // The order in which the boards are listed is not assumed: the row to connect is looked up
        // by the board's name.
        sim.add(board("a", "1.0.0"));
        sim.add(board("b", "1.0.0"));
        publish(Channel::Stable, {{.version = "1.0.0"}});
        start();
        ASSERT_TRUE(drive([&] { return controller->devices().size() == 2; }));
        controller->connect_device(row_of("a"));
        ASSERT_TRUE(drive([&] { return connected() && settled(); }));
    }

    // Counts what board a received since it was added, not since the last step. Tests therefore
    // take a baseline first or expect the total.
    std::size_t requests_of(std::string_view request) { return count(sim.requests("a"), request); }
};

// A missing password stands for an open network, so it has to stay distinct from an empty string.
client::NetworkSettingsChange station(WifiMode mode, std::string ssid,
                                      std::optional<std::string> password) {
    client::NetworkSettingsChange change;
    change.wifi_mode = mode;
    change.station = client::StationSettings{std::move(ssid), std::move(password)};
    return change;
}

// The name goes to the board as given, without the trimming that the form does. That is how a case
// can start from a name such as " Shed ", which the form itself would not send.
client::NetworkSettingsChange named(std::string name) {
    client::NetworkSettingsChange change;
    change.name = client::TextChange::set(std::move(name));
    return change;
}

// --- Identify
// -------------------------------------------------------------------------------------

TEST_F(DeviceControllerDeviceTest, IdentifySendsTenAndAFailureOnlyLogs) {
    // What tells the cases apart is how far the request gets. A refusal still arrives at the board
    // and is counted there, while a layout that does not match is noticed beforehand, so nothing
    // is sent.
    struct Case {
        const char* what;
        std::function<void()> before_connect;
        bool reaches_the_device;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"the board flashes its lights", [] {}, true, ""},
        {"the board refuses it",
         [&] { sim.fault("a", {.kind = "status", .request = "Identify", .status = 255}); }, true,
         "The device doesn't support this request. Its firmware may be older than this client, "
         "or built without this module"},
        {"the board lays Identify out differently",
         [&] {
             // The refusal of the case before was set without a number of times, so it is removed
             // here; otherwise it could answer in place of the layout check.
             sim.clear_faults("a");
             sim.layout("a", "Identify", 0x01020304u);
         },
         false,
         "The device's firmware lays out System(Identify) differently from this software, so it "
         "wasn't sent. Update the firmware and this software to versions that match"},
    };
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.before_connect();
        connect_and_read();
        // The same board serves all the cases, so its count is compared with the one taken just
        // before the click.
        const std::size_t sent = requests_of("Identify");
        klog::ScopedCapture capture;
        controller->identify_device();
        // The request is in flight as soon as the call returns, without waiting for the UI to run.
        // The guard against a second click relies on that.
        EXPECT_TRUE(controller->request_in_flight());
        EXPECT_FALSE(app::device_header_view(app::page_state(*controller)).device_buttons_enabled);
        controller->identify_device();  // a second click while the first runs: nothing
        ASSERT_TRUE(drive([&] { return !controller->request_in_flight(); }));

        EXPECT_EQ(requests_of("Identify"), sent + (c.reaches_the_device ? 1 : 0));
        auto warnings = capture->records_with("Could not identify the device");
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
            const korvane::json::Value state = sim.state("a");
            // One entry despite the two clicks, because the second was dropped. This is checked in
            // the case that succeeds, where the board has acted on the request.
            const auto& identified = state.find("identified")->elements();
            ASSERT_EQ(identified.size(), 1u);
            EXPECT_EQ(*identified[0].as_u64(), 10u) << "the argument byte";
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, klog::Level::Warn);
            EXPECT_EQ(warnings[0].target, "korvane_gui::updater");
            EXPECT_EQ(warnings[0].field_text("error"), c.warning);
        }
        // Nothing on the page; the link is back and the buttons with it.
        EXPECT_TRUE(connected());
        EXPECT_TRUE(controller->has_connection());
        EXPECT_TRUE(app::device_header_view(app::page_state(*controller)).device_buttons_enabled);
        EXPECT_FALSE(controller->network().state().notice);
        // Lets the board go and waits until it can be claimed, so that the next case starts from a
        // new connection and reads the layout again.
        controller->disconnect_device();
        ASSERT_TRUE(claimable("a"));
    }
}

// --- The Wi-Fi settings
// ---------------------------------------------------------------------------

TEST_F(DeviceControllerDeviceTest, TheSaveRules) {
    // An unset field is an input the user did not touch; a set one is what was typed, possibly
    // nothing. The save rules depend on that difference: an untouched station password stays as it
    // is, while an emptied one turns the network into an open one.
    struct Edit {
        std::optional<std::string> name, ap_password, ssid, station_password;
        std::optional<WifiMode> mode;
    };
    // What the device holds afterwards; unset fields keep their defaults.
    struct After {
        std::optional<std::string> name;  // and no longer the default one
        std::optional<std::string> ap_password;
        WifiMode mode = WifiMode::AccessPoint;
        std::optional<client::StationSettings> station;
    };
    // `sends` and `notice` are independent. A save can be stopped before anything is sent, or be
    // sent and then refused by the device, and both leave a notice.
    struct Case {
        const char* what;
        std::optional<client::NetworkSettingsChange> start;  // beyond the defaults
        Edit edit;
        bool sends;
        After after;
        std::optional<std::string> notice;
    };
    using client::StationSettings;
    const std::string nothing(app::kNothingToSave);
    // Two rules run through the table. Only typed text is trimmed: "  Garage \t" is saved as
    // "Garage", while an untouched " Shed " or " Cafe" goes back byte for byte. And a station
    // change takes the whole network along: typing only "new-pass12" sends it together with
    // "Home", and typing only "Work" keeps the old password. In access-point mode the station
    // inputs are not looked at.
    const std::vector<Case> cases = {
        {"nothing touched", {}, {}, false, {}, nothing},
        {"the name alone", {}, {.name = "Garage"}, true, {.name = "Garage"}, {}},
        {"the access-point password alone",
         {},
         {.ap_password = "garage-pass"},
         true,
         {.ap_password = "garage-pass"},
         {}},
        {"emptied inputs clear nothing", {}, {.name = "", .ap_password = ""}, false, {}, nothing},
        {"a typed name is trimmed", {}, {.name = "  Garage \t"}, true, {.name = "Garage"}, {}},
        {"Unicode spaces are trimmed too",
         {},
         {.name = "\u00A0Garage\u3000"},
         true,
         {.name = "Garage"},
         {}},
        {"a name with edge spaces that was left alone stays as it is",
         named(" Shed "),
         {.ap_password = "shed-pass1"},
         true,
         {.name = " Shed ", .ap_password = "shed-pass1"},
         {}},
        {"an empty password joins an open network",
         {},
         {.ssid = "Cafe", .station_password = "", .mode = WifiMode::Station},
         true,
         {.mode = WifiMode::Station, .station = StationSettings{"Cafe", std::nullopt}},
         {}},
        {"a network with its password",
         {},
         {.ssid = " Home ", .station_password = "home-pass1", .mode = WifiMode::Station},
         true,
         {.mode = WifiMode::Station, .station = StationSettings{"Home", "home-pass1"}},
         {}},
        {"the station inputs are ignored in access-point mode",
         {},
         {.ssid = "Home", .station_password = "home-pass1"},
         false,
         {},
         nothing},
        {"the mode alone keeps the network the device has",
         station(WifiMode::AccessPoint, "Home", "home-pass1"),
         {.mode = WifiMode::Station},
         true,
         {.mode = WifiMode::Station, .station = StationSettings{"Home", "home-pass1"}},
         {}},
        {"back to access-point mode alone",
         station(WifiMode::Station, "Home", "home-pass1"),
         {.mode = WifiMode::AccessPoint},
         true,
         {.station = StationSettings{"Home", "home-pass1"}},
         {}},
        {"the station password alone goes with its network",
         station(WifiMode::Station, "Home", "home-pass1"),
         {.station_password = "new-pass12"},
         true,
         {.mode = WifiMode::Station, .station = StationSettings{"Home", "new-pass12"}},
         {}},
        {"an emptied station password makes the network an open one",
         station(WifiMode::Station, "Home", "home-pass1"),
         {.station_password = ""},
         true,
         {.mode = WifiMode::Station, .station = StationSettings{"Home", std::nullopt}},
         {}},
        {"a network name with an edge space goes as the device has it",
         station(WifiMode::Station, " Cafe", "cafe-pass1"),
         {.station_password = "cafe-pass2"},
         true,
         {.mode = WifiMode::Station, .station = StationSettings{" Cafe", "cafe-pass2"}},
         {}},
        {"a station password with an edge space goes as the device has it",
         station(WifiMode::Station, "Home", "home-pass1 "),
         {.ssid = "Work"},
         true,
         {.mode = WifiMode::Station, .station = StationSettings{"Work", "home-pass1 "}},
         {}},
        {"station mode with no network sends the mode alone, which the device refuses",
         {},
         {.ssid = "  ", .mode = WifiMode::Station},
         true,
         {},
         std::string(client::text(client::DeviceErrorCode::NetworkSsidInvalid))},
    };

    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect_and_read();
    // A copy of the board's factory state, made before any case changes it. Cases that set no name
    // of their own are compared with it.
    const client::NetworkSettings defaults = settings();
    ASSERT_TRUE(defaults.name_is_default && defaults.ap_password_is_default);
    ASSERT_FALSE(defaults.station);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The board has to be let go first, because put_network opens a link of its own and cannot
        // claim a board that the controller holds.
        controller->disconnect_device();
        put_network("a", c.start);
        controller->open_chosen_device(true);
        ASSERT_TRUE(drive([&] { return connected() && settled(); }));
        ASSERT_TRUE(controller->network().state().device_settings);
        // A copy, since settings() refers to the live section that the save is about to replace.
        const client::NetworkSettings before = settings();

        using Input = app::NetworkInput;
        // Only the inputs that the case edits are set. The others keep the text filled in from the
        // device, which is how the form sees them as untouched.
        if (c.edit.name) controller->network().set_input(Input::Name, *c.edit.name);
        if (c.edit.ap_password)
            controller->network().set_input(Input::AccessPointPassword, *c.edit.ap_password);
        if (c.edit.ssid) controller->network().set_input(Input::Ssid, *c.edit.ssid);
        if (c.edit.station_password) {
            controller->network().set_input(Input::StationPassword, *c.edit.station_password);
        }
        if (c.edit.mode) controller->network().choose_mode(*c.edit.mode);
        const std::size_t sets = requests_of("SetNetworkSettings");
        controller->network().save();
        ASSERT_TRUE(drive([&] { return settled(); }));

        // At most one request per save, even where both the name and the network change. The
        // refused case counts as sent, because there it is the device that says no.
        EXPECT_EQ(requests_of("SetNetworkSettings"), sets + (c.sends ? 1 : 0));
        EXPECT_EQ(controller->network().state().notice, c.notice);
        const client::NetworkSettings& now = settings();
        // Covers both kinds of notice, nothing sent and refused by the device. The expectations
        // further down are about a save that went through.
        if (c.notice) {
            EXPECT_EQ(now, before) << "a refused or empty save leaves the settings shown";
            EXPECT_FALSE(controller->network().state().saved);
            continue;
        }
        // A case that saves no name expects the one from before: the name put there by `start`, or
        // the factory name when the board was only reset.
        EXPECT_EQ(now.name, c.after.name.value_or(c.start ? before.name : defaults.name));
        // The default mark goes once a name has been set, whether by this save or already by
        // `start`. The access-point password follows the same rule.
        EXPECT_EQ(now.name_is_default, !c.after.name && before.name_is_default);
        EXPECT_EQ(now.ap_password, c.after.ap_password ? c.after.ap_password : before.ap_password);
        EXPECT_EQ(now.ap_password_is_default,
                  !c.after.ap_password && before.ap_password_is_default);
        EXPECT_EQ(now.wifi_mode, c.after.mode);
        EXPECT_EQ(now.station, c.after.station);
        EXPECT_TRUE(controller->network().state().saved);
        // The form follows the device's answer.
        EXPECT_EQ(controller->network().state().chosen_mode, now.wifi_mode);
        EXPECT_EQ(controller->network().state().inputs->name, now.name);
    }
}

// The limits are checked before anything goes to the board. The texts that are too long are one
// past what is allowed: 30 bytes against 29, 33 against 32, 64 characters against 63. The accented
// name is short enough and fails on its characters alone.
TEST_F(DeviceControllerDeviceTest, AFieldTheDeviceWouldRefuseSendsNothingAndKeepsTheForm) {
    struct Case {
        const char* what;
        app::NetworkInput input;
        std::string text;
        bool station;
        std::string notice;
    };
    const std::vector<Case> cases = {
        {"a name too long", app::NetworkInput::Name, std::string(30, 'n'), false,
         "The name is 30 bytes, and a board's name is at most 29"},
        {"a name with a character outside printable ASCII", app::NetworkInput::Name, "Caf\xc3\xa9",
         false, "The name has a character that isn't printable ASCII"},
        {"an access-point password too short", app::NetworkInput::AccessPointPassword, "short",
         false, "The password is 5 characters, and Wi-Fi needs at least 8"},
        {"a network name too long", app::NetworkInput::Ssid, std::string(33, 's'), true,
         "The network's name is 33 bytes, and Wi-Fi takes at most 32"},
        {"a station password too long", app::NetworkInput::StationPassword, std::string(64, 'p'),
         true, "The password is 64 characters, and Wi-Fi takes at most 63"},
    };
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect_and_read();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const client::NetworkSettings before = settings();
        // In access-point mode a save ignores the station inputs, so the bad value would go
        // unnoticed. The mode is chosen and a usable network name typed first; the case about the
        // name then overwrites it.
        if (c.station) {
            controller->network().choose_mode(WifiMode::Station);
            controller->network().set_input(app::NetworkInput::Ssid, "Home");
        }
        controller->network().set_input(c.input, c.text);
        // Copied before the save, to show that a refused save does not clear or rewrite what the
        // user typed.
        const app::NetworkInputs typed = *controller->network().state().inputs;
        controller->network().save();
        ASSERT_TRUE(drive([&] { return settled(); }));
        // Zero over the whole test and not just for this case, since no case is meant to reach the
        // board.
        EXPECT_EQ(requests_of("SetNetworkSettings"), 0u);
        EXPECT_EQ(controller->network().state().notice, c.notice);
        EXPECT_EQ(*controller->network().state().inputs, typed);
        EXPECT_EQ(settings(), before);
        auto view = app::network_view(app::page_state(*controller));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->form.error, "\u2717 " + c.notice);
        // The next read puts the device's values back.
        controller->network().read();
        ASSERT_TRUE(drive([&] { return settled(); }));
        // Puts the form back into access-point mode, from which the next case expects to start.
        controller->network().choose_mode(WifiMode::AccessPoint);
    }
}

TEST_F(DeviceControllerDeviceTest, ARecordTheDeviceGetsWrongIsAnInvalidFrame) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    // The read of the connect: a body of 202 bytes, one short of a record.
    sim.fault("a", {.kind = "short", .request = "GetNetworkSettings", .length = 202, .times = 1});
    start();
    // Started before the connect, because the failing request is the read that the connect itself
    // makes.
    klog::ScopedCapture capture;
    connect();
    ASSERT_TRUE(drive([&] { return settled(); }));
    EXPECT_EQ(controller->network().state().notice, "The received frame was invalid");
    auto view = app::network_view(app::page_state(*controller));
    ASSERT_TRUE(view);
    // There are no earlier settings to fall back on, so the section shows the failure in place of
    // a form. Further down the same fault hits a save, where settings are known and the form
    // stays.
    EXPECT_EQ(view->kind, app::NetworkView::Kind::ReadFailed);
    EXPECT_EQ(view->line, "\u2717 The received frame was invalid");
    auto warned = capture->records_with("Network settings request failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "korvane_gui::updater::network");
    EXPECT_EQ(warned[0].field_text("error"), "The received frame was invalid");

    // A short answer to a save: the settings shown and the typed text stay.
    controller->network().read();
    ASSERT_TRUE(drive([&] { return settled() && controller->network().state().device_settings; }));
    const client::NetworkSettings before = settings();
    // The board may have stored the name even though its answer came back short. The section
    // therefore keeps showing the settings it last knew, with the typed text beside them, and does
    // not report the save as done.
    sim.fault("a", {.kind = "short", .request = "SetNetworkSettings", .length = 100, .times = 1});
    controller->network().set_input(app::NetworkInput::Name, "Garage");
    controller->network().save();
    ASSERT_TRUE(drive([&] { return settled(); }));
    EXPECT_EQ(controller->network().state().notice, "The received frame was invalid");
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(controller->network().state().inputs->name, "Garage");
    EXPECT_FALSE(controller->network().state().saved);
}

// A reset counts as a saved change, and the saved mark stays until the device is connected again.
// Restart Now brings that about: the board restarts, is reopened, and its settings are read once
// more.
TEST_F(DeviceControllerDeviceTest, ResetAndRestartNowRereadTheSettings) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect_and_read();
    const client::NetworkSettings defaults = settings();
    controller->network().set_input(app::NetworkInput::Name, "Garage");
    controller->network().save();
    ASSERT_TRUE(drive([&] { return settled(); }));
    ASSERT_EQ(settings().name, "Garage");
    EXPECT_TRUE(controller->network().state().saved);

    controller->network().reset();
    ASSERT_TRUE(drive([&] { return settled(); }));
    EXPECT_EQ(settings(), defaults);
    EXPECT_EQ(controller->network().state().inputs->name, defaults.name);
    EXPECT_TRUE(controller->network().state().saved) << "until the next read on connect";

    // Saved again after the reset, so that there is a value other than the default to find after
    // the restart.
    controller->network().set_input(app::NetworkInput::Name, "Garage");
    controller->network().save();
    ASSERT_TRUE(drive([&] { return settled(); }));
    // Taken after the save, so the difference below counts the reads of the restart and the
    // reopening alone.
    const std::size_t reads = requests_of("GetNetworkSettings");
    controller->restart_and_reopen();  // Restart Now
    ASSERT_TRUE(controller->device_state().restarting());
    ASSERT_TRUE(drive([&] { return connected() && settled(); }));
    EXPECT_EQ(requests_of("Restart"), 1u);
    EXPECT_EQ(requests_of("GetNetworkSettings"), reads + 1);
    EXPECT_FALSE(controller->network().state().saved);
    // The name comes from the new read, which shows that the board kept it across its restart.
    EXPECT_EQ(settings().name, "Garage");
}

// Typed passwords and settings belong to one board. This fills board a's section with all that
// could be carried over, then looks at board b's section while its first read is still open, when
// anything left from a would be visible.
TEST_F(DeviceControllerDeviceTest, AnotherDevicesSectionStartsEmpty) {
    connect_first_of_two();
    const client::NetworkSettings first = settings();
    // a's section: a password saved, one typed and refused (the notice), and the saved state.
    controller->network().set_input(app::NetworkInput::AccessPointPassword, "first-secret");
    controller->network().save();
    ASSERT_TRUE(drive([&] { return settled(); }));
    // Four characters are under the minimum of 8, so this save is refused and leaves a notice. The
    // saved mark of the first save survives it, which gives the section both to lose.
    controller->network().set_input(app::NetworkInput::AccessPointPassword, "tiny");
    controller->network().save();
    ASSERT_TRUE(drive([&] { return settled(); }));
    ASSERT_TRUE(controller->network().state().notice);
    ASSERT_TRUE(controller->network().state().saved);

    // b's Wi-Fi read is held until the section has been read while it runs.
    sim.fault("b", {.kind = "hold", .request = "GetNetworkSettings", .times = 1});
    controller->connect_device(row_of("b"));
    // The held read keeps the request in flight, so this state lasts until the fault is cleared
    // and does not have to be caught in passing.
    ASSERT_TRUE(drive([&] { return connected() && controller->request_in_flight(); }));
    const app::NetworkSection& section = controller->network().state();
    // The owner changes with the chosen device, before any settings have arrived for it.
    EXPECT_EQ(section.owner, controller->chosen_address());
    EXPECT_FALSE(section.device_settings) << "a's settings are not shown for b";
    EXPECT_FALSE(section.inputs) << "a's typed passwords are gone";
    EXPECT_FALSE(section.notice);
    EXPECT_FALSE(section.saved);
    auto view = app::network_view(app::page_state(*controller));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, app::NetworkView::Kind::Reading);

    // Clearing the fault lets the held read finish, so the section can fill with board b's own
    // values.
    sim.clear_faults("b");
    ASSERT_TRUE(drive([&] { return settled(); }));
    // The code differs between the two boards, so it proves whose settings are shown, even where
    // both still have defaults.
    EXPECT_NE(settings().code, first.code);
    EXPECT_EQ(settings().ap_password, controller->network().state().inputs->ap_password);
}

// Covers a password that is saved, one that is refused, and the default one that the device sends
// by itself. "korvane-" is the beginning of that default, and a passage containing just this much
// already counts as a leak.
TEST_F(DeviceControllerDeviceTest, PasswordsNeverReachTheLog) {
    const std::vector<std::string> secrets = {"ap-secret-71", "station-secret-72", "sEcReT7",
                                              "korvane-"};
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    klog::ScopedCapture capture;
    connect_and_read();  // the read carries the default access-point password, "korvane-..."
    controller->network().set_input(app::NetworkInput::AccessPointPassword, "ap-secret-71");
    controller->network().choose_mode(WifiMode::Station);
    controller->network().set_input(app::NetworkInput::Ssid, "Home");
    controller->network().set_input(app::NetworkInput::StationPassword, "station-secret-72");
    controller->network().save();
    ASSERT_TRUE(drive([&] { return settled(); }));
    controller->network().set_input(app::NetworkInput::StationPassword, "sEcReT7");
    // The text has seven characters, one under the minimum. A refusal takes another path to the
    // log than a save that succeeds, and its message must not quote the text either.
    controller->network().save();  // refused: too short
    ASSERT_TRUE(drive([&] { return settled(); }));
    controller->network().reset();
    ASSERT_TRUE(drive([&] { return settled(); }));
    // Shows that the settings requests did write to the log. Without this, the search below would
    // also pass on an empty capture.
    ASSERT_EQ(capture->records_with("Network settings").size(), 3u);

    auto leaks = [&](const std::string& text) {
        for (const auto& s : secrets)
            if (text.find(s) != std::string::npos) return true;
        return false;
    };
    // A secret could sit in a message, in a record's field or in a span's field, so all three are
    // searched. The failure names the field but does not print its value.
    for (const auto& r : capture->records()) {
        EXPECT_FALSE(leaks(r.message)) << r.message;
        for (const auto& f : r.fields) {
            EXPECT_FALSE(leaks(field_text(r.fields, f.name))) << r.message << ": " << f.name;
        }
    }
    for (const auto& s : capture->spans()) {
        for (const auto& f : s.fields) {
            EXPECT_FALSE(leaks(field_text(s.fields, f.name))) << s.name << ": " << f.name;
        }
    }
}

// --- Requests the device does not answer, and requests that outlive their device ---------------

TEST_F(DeviceControllerDeviceTest, ASilentRequestEndsAfterTenSecondsAndTheLinkComesBack) {
    // The controller's time comes from a clock that the test moves, so the ten seconds pass at
    // once and their end can be checked to the millisecond.
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect_and_read();
    klog::ScopedCapture capture;

    sim.fault("a", {.kind = "silence", .request = "Identify", .times = 1});
    controller->identify_device();
    ASSERT_TRUE(controller->request_in_flight());
    advance_clock(app::kRequestTimeout - 1ms);
    // The condition is never true, so this just runs the UI for 100 ms of real time. A request
    // that ended too early would get its chance to show it here.
    ui->run_until([] { return false; }, 100ms);
    EXPECT_TRUE(controller->request_in_flight());
    advance_clock(1ms);
    ASSERT_TRUE(drive([&] { return !controller->request_in_flight(); }));
    auto warnings = capture->records_with("Could not identify the device");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field_text("error"), std::string(app::kDeviceDidNotAnswer));
    EXPECT_TRUE(connected());
    EXPECT_TRUE(controller->has_connection());

    // The same silence in a settings request is reported in the section's notice, while Identify
    // leaves nothing but a log record.
    sim.fault("a", {.kind = "silence", .request = "GetNetworkSettings", .times = 1});
    controller->network().read();
    ASSERT_TRUE(controller->request_in_flight());
    advance_clock(app::kRequestTimeout);
    ASSERT_TRUE(drive([&] { return settled(); }));
    EXPECT_EQ(controller->network().state().notice, std::string(app::kDeviceDidNotAnswer));

    // The device answers again, over the same link.
    controller->network().read();
    ASSERT_TRUE(drive([&] { return settled(); }));
    EXPECT_FALSE(controller->network().state().notice);
    controller->identify_device();
    ASSERT_TRUE(drive([&] { return settled(); }));
    // Still the single warning from the silent request, so the second Identify went through. The
    // board lists one as well, because the silenced one never took effect there.
    EXPECT_EQ(capture->records_with("Could not identify the device").size(), 1u);
    EXPECT_EQ(sim.state("a").find("identified")->elements().size(), 1u);
}

TEST_F(DeviceControllerDeviceTest, DisconnectDuringARequestStopsItAndLetsTheDeviceGo) {
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect_and_read();
    klog::ScopedCapture capture;
    // Set without a number of times, so the board stays silent and only the disconnect can end the
    // request.
    sim.fault("a", {.kind = "silence", .request = "Identify"});
    controller->identify_device();
    ASSERT_TRUE(controller->request_in_flight());
    auto header = app::device_header_view(app::page_state(*controller));
    EXPECT_FALSE(header.device_buttons_enabled);
    // Disconnect has to stay available while the other device buttons are off; otherwise a silent
    // board would hold the page until the timeout.
    EXPECT_TRUE(header.disconnect_enabled);

    controller->disconnect_device();
    // Both hold as soon as the call returns. The page does not wait for the link to be shut down,
    // which happens while the UI runs below.
    EXPECT_TRUE(controller->device_state().not_connected());
    EXPECT_FALSE(controller->request_in_flight());
    // The stopped request hands its link back at once, to be shut down; nothing else of it
    // comes back.
    ui->run_until([] { return false; }, 200ms);
    EXPECT_TRUE(claimable("a"));
    // Moves past the point where the request would have timed out. A timer left behind by the
    // stopped request would now log a warning or touch the page.
    clock->advance(app::kRequestTimeout);
    ui->run_until([] { return false; }, 100ms);
    EXPECT_TRUE(controller->device_state().not_connected());
    EXPECT_TRUE(capture->records_with("Could not identify the device").empty());
}

TEST_F(DeviceControllerDeviceTest, SwitchingDeviceDuringARequestReadsTheNewDevicesSettings) {
    connect_first_of_two();
    sim.fault("a", {.kind = "silence", .request = "Identify"});
    controller->identify_device();
    ASSERT_TRUE(controller->request_in_flight());

    // There is no disconnect before this: choosing another device has to stop the running request
    // by itself, and the new device's read must not be mistaken for an answer to the old one.
    controller->connect_device(row_of("b"));
    ASSERT_TRUE(drive([&] {
        return connected() && settled() &&
               controller->network().state().device_settings.has_value();
    }));
    // Compared with the serial number that the simulator reports for board b, so the test does not
    // rest on the position in the device list.
    EXPECT_EQ(controller->connected_device()->usb.info.serial_number,
              *sim.state("b").find("serial")->as_string());
    EXPECT_EQ(controller->network().state().owner, controller->chosen_address());
    EXPECT_TRUE(app::network_view(app::page_state(*controller))->form.enabled);
    ui->run_until([] { return false; }, 200ms);
    EXPECT_TRUE(claimable("a")) << "the stopped request let the first device go";
}

// Choosing all devices while a request holds the link: the page lists and checks every board
// once the one it let go is free, so no row finds its board claimed.
TEST_F(DeviceControllerDeviceTest, AllDevicesWhileARequestHoldsTheLinkChecksEveryBoard) {
    sim.add(board("a", "1.0.0"));
    sim.add(board("b", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 2; }));
    // The link can be held in two ways: by the read that the connect starts on its own, and by a
    // request that the user asked for once the page was ready.
    struct Case {
        const char* what;
        std::function<void()> hold;  // leaves a request holding board a's link
    };
    const std::vector<Case> cases = {
        {"the Wi-Fi read of the connect",
         [&] {
             sim.fault("a", {.kind = "silence", .request = "GetNetworkSettings", .times = 1});
             controller->connect_device(row_of("a"));
             // Waits for the request alone and not for a settled page, since the silent read would
             // keep the page from settling.
             ASSERT_TRUE(drive([&] { return controller->request_in_flight(); }));
         }},
        {"an Identify the board does not answer",
         [&] {
             controller->connect_device(row_of("a"));
             ASSERT_TRUE(drive([&] { return connected() && settled(); }));
             sim.fault("a", {.kind = "silence", .request = "Identify"});
             controller->identify_device();
             ASSERT_TRUE(controller->request_in_flight());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.hold();
        // The index one past the last device stands for all devices. With two boards listed this
        // is 2.
        controller->connect_device(controller->devices().size());
        auto page = controller->all_devices();
        ASSERT_TRUE(page);
        // All three conditions are needed: the list has been read, it has both boards, and neither
        // row is still checking.
        ASSERT_TRUE(drive([&] {
            return !page->refreshing() && page->rows().size() == 2 && !page->any_checking();
        }));
        // A board that is still claimed would make its row fail. The failed row's own message is
        // printed, as it says what stood in the way.
        for (const auto& row : page->rows()) {
            const auto* failed = std::get_if<app::row::Failed>(&row.status);
            EXPECT_FALSE(failed) << row.device.info.serial_number.value_or("") << ": "
                                 << (failed ? failed->message : std::string());
        }
        // The second case sets its silence without a number of times, so it is removed before
        // board a is used again.
        sim.clear_faults("a");
    }
}

// A request whose task fails takes the link with it: the page closes the device and says why,
// and what it then offers (Connect) works.
TEST_F(DeviceControllerDeviceTest, ARequestTaskThatFailsClosesTheDeviceAndConnectWorks) {
    // Identify is the request that comes without a NetworkRequest, so this breaks Identify alone.
    // The settings requests are passed on to the real jobs, which lets the connect and its read
    // work as usual before and after the failure.
    auto jobs = std::make_shared<app::DeviceRequestJobs>();
    jobs->ask = [](client::Transport& link,
                   std::optional<app::NetworkRequest> request) -> rt::Async<app::RequestAnswer> {
        if (!request) throw std::runtime_error("the request broke");
        return app::device_request_jobs()->ask(link, std::move(request));
    };
    request_jobs = jobs;
    sim.add(board("a", "1.0.0"));
    publish(Channel::Stable, {{.version = "1.0.0"}});
    start();
    connect_and_read();

    controller->identify_device();
    ASSERT_TRUE(drive([&] { return !controller->request_in_flight(); }));
    EXPECT_TRUE(controller->device_state().not_connected());
    // The text of the exception reaches the page. The link was lost with the task, so the device
    // is shown as not connected instead of keeping buttons that have nothing to send over.
    EXPECT_EQ(controller->device_state().message(), "the task panicked: the request broke");
    app::DevicePageView view = app::device_page_view(app::page_state(*controller));
    EXPECT_FALSE(view.header.device_buttons) << "no Identify on a device without a link";
    EXPECT_FALSE(view.network) << "no Wi-Fi form either";
    ASSERT_TRUE(view.header.connect);
    EXPECT_TRUE(claimable("a")) << "the failed task let the board go";

    // The one control the page shows is not refused.
    controller->open_chosen_device(true);
    ASSERT_TRUE(drive([&] { return connected() && settled(); }));
    EXPECT_TRUE(app::device_header_view(app::page_state(*controller)).device_buttons_enabled);
    EXPECT_TRUE(controller->requests_allowed());
}

// --- The bootloader update
// -------------------------------------------------------------------------

class BootloaderUpdateTest : public DeviceControllerDeviceTest {
  protected:
    // The controller must be started with the wrapped ports, so they are put in place before
    // start(). The wrapper took the fixture's own ports when the members were built, so this
    // assignment does not make it wrap itself.
    void SetUp() override {
        DeviceControllerDeviceTest::SetUp();
        ports = flaky;
        sim.add(board("a", "1.0.0"));
        publish(Channel::Stable, {{.version = "1.0.0"}});
        start({}, korvane::testing::test_bootloader_image());
        connect();
        // The Wi-Fi read of the connect holds the link until it ends.
        ASSERT_TRUE(drive([&] { return settled(); }));
        // The offer is there because the board's bootloader differs from the image passed to
        // start(). It carries the board's MAC address, which the tests hand back to start the
        // update.
        ASSERT_TRUE(controller->connected_device()->bootloader_offer);
        mac = *controller->connected_device()->bootloader_offer;
        // The simulator's text is parsed and written out again, so a difference in spelling, such
        // as letter case, does not fail the comparison.
        ASSERT_EQ(mac.text(),
                  client::MacAddress::parse(*sim.state("a").find("mac")->as_string())->text());
        watch = controller->observe([this] { note_text(); });
    }

    // What the firmware panel says while the bootloader update runs, each change once.
    void note_text() {
        if (!in_phase<phase::Bootloader>()) return;
        app::FirmwarePanelView panel = app::firmware_panel_view(app::page_state(*controller));
        // A step shows either a busy line or a progress bar, so when there is no busy text the
        // progress is expected to be there.
        std::string text = panel.busy ? *panel.busy : panel.progress->label;
        if (texts.empty() || texts.back() != text) texts.push_back(text);
        EXPECT_TRUE(panel.keep_plugged_in);
    }
    // The update ends with the device reopened, and this waits for all that follows: the link, the
    // check for releases and the read of the settings.
    bool back() { return connected() && !in_phase<phase::Checking>() && settled(); }
    std::string digest_now() {
        return std::string(*sim.state("a").find("boot_digest")->as_string());
    }
    // Two lower-case digits for each byte, so 0x0a becomes "0a". That is the form in which the
    // simulator reports the digest of what the board holds.
    std::string image_digest() const {
        const auto& d = korvane::testing::test_bootloader_image().digest;
        std::string hex;
        for (auto b : d) hex += fmt::format("{:02x}", b);
        return hex;
    }
    // One span per update that ran, so its size tells whether a second update was started next to
    // the first.
    std::vector<klog::CaptureSink::SpanRecord> updates(const klog::CaptureSink& sink) {
        std::vector<klog::CaptureSink::SpanRecord> spans;
        for (const auto& s : sink.spans())
            if (s.name == "bootloader_update") spans.push_back(s);
        return spans;
    }

    // The first attempt fails: the board's boot port is held by another program.
    void fail_first_attempt() {
        flaky->refused_opens = 1;
        controller->start_bootloader_update(mac);
        ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>(); }, 60s)) << phase_text();
        ASSERT_EQ(std::get<phase::Failed>(controller->phase()).message,
                  "Bootloader update failed: Writing the bootloader failed");
        // The remembered address is what sends the next Retry to the boot port instead of to an
        // ordinary reconnect.
        ASSERT_EQ(controller->boot_mode_mac(), mac);
        ASSERT_TRUE(*sim.command(R"({"cmd":"boot.state","board":"a"})")
                         .find("boot")
                         ->find("in_boot_mode")
                         ->as_bool());
    }

    // Members are built before SetUp runs, so `ports` is still the fixture's own backend at this
    // point.
    std::shared_ptr<FlakyPorts> flaky = std::make_shared<FlakyPorts>(ports);
    client::MacAddress mac;
    std::vector<std::string> texts;
    korvane::app::Subscription watch;
};

TEST_F(BootloaderUpdateTest, FromTheBannerToTheReopenedDevice) {
    // The texts in the order the user sees them. Comparing the full list catches a step that is
    // skipped or shown twice, and one that comes back later.
    const std::vector<std::string> steps = {"Restarting into boot mode...",
                                            "Writing the bootloader", "Restarting...",
                                            "Checking the bootloader..."};
    EXPECT_EQ(app::firmware_area_view(app::page_state(*controller)).banner, mac);
    klog::ScopedCapture capture;
    controller->start_bootloader_update(mac);
    // The state changes within the call, so the banner and the Wi-Fi section are gone before the
    // UI runs again and the window refuses to close from then on.
    EXPECT_TRUE(controller->device_state().restarting());
    EXPECT_FALSE(root->confirm_close()) << "busy";
    EXPECT_FALSE(app::firmware_area_view(app::page_state(*controller)).banner);
    EXPECT_FALSE(app::network_view(app::page_state(*controller)));
    controller->start_bootloader_update(mac);  // a second click before the page redraws
    ASSERT_TRUE(drive([&] { return back(); }, 60s)) << phase_text();

    EXPECT_EQ(texts, steps);
    // The offer comes from the reopened device, so its absence means that the new bootloader was
    // read back from the board and recognised.
    EXPECT_FALSE(controller->connected_device()->bootloader_offer);
    EXPECT_FALSE(app::firmware_area_view(app::page_state(*controller)).banner);
    EXPECT_TRUE(in_phase<phase::UpToDate>()) << phase_text();
    EXPECT_EQ(digest_now(), image_digest());
    // One restart request and one open for two clicks: the second call was dropped altogether and
    // did not wait its turn.
    EXPECT_EQ(requests_of("RestartIntoBoot"), 1u);
    EXPECT_EQ(flaky->opens.load(), 1) << "one flasher on the port";
    auto spans = updates(*capture);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(field_text(spans[0].fields, "from_boot_mode"), "false");
    EXPECT_EQ(field_text(spans[0].fields, "device"), controller->chosen_address()->display());
    EXPECT_EQ(capture->records_with("Bootloader updated").size(), 1u);
}

TEST_F(BootloaderUpdateTest, AFailedAttemptThenRetryFromBootMode) {
    fail_first_attempt();
    EXPECT_TRUE(controller->device_state().not_connected());
    // The failure is told once, in the firmware panel. The device state carries no message of its
    // own, so the page does not show it twice.
    EXPECT_EQ(controller->device_state().message(), std::nullopt);
    app::FirmwareAreaView area = app::firmware_area_view(app::page_state(*controller));
    EXPECT_EQ(area.kind, app::FirmwareAreaView::Kind::Panel);
    EXPECT_EQ(area.panel.note->text,
              "\u2717 Bootloader update failed: Writing the bootloader failed");
    EXPECT_EQ(area.panel.button->id, "retry");
    const std::size_t system_infos = requests_of("GetSystemInfo");
    EXPECT_EQ(system_infos, 2u) << "one at the open, one for the update";

    // Clears the steps of the failed attempt, so the first text below belongs to the retry.
    texts.clear();
    klog::ScopedCapture capture;
    controller->retry_after_failure();
    ASSERT_TRUE(drive([&] { return back(); }, 60s)) << phase_text();
    // The board in boot mode runs no firmware that could answer, so the retry relies on the
    // address it kept. Neither request is sent again, and both counts stay where the first attempt
    // left them.
    EXPECT_EQ(requests_of("GetSystemInfo"), system_infos) << "the MAC was known";
    EXPECT_EQ(requests_of("RestartIntoBoot"), 1u);
    // The retry starts with the same text as an update from the banner, although no restart is
    // requested this time.
    EXPECT_EQ(texts.front(), "Restarting into boot mode...");
    EXPECT_EQ(texts.back(), "Checking the bootloader...");
    EXPECT_EQ(digest_now(), image_digest());
    EXPECT_FALSE(controller->connected_device()->bootloader_offer);
    EXPECT_FALSE(controller->boot_mode_mac());
    auto spans = updates(*capture);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(field_text(spans[0].fields, "from_boot_mode"), "true");
}

// Nothing lets a bootloader update go: every operation that lets a device go is refused while it
// runs, and when it fails the page shows the failure, keeps the board's MAC, and Retry reaches
// the board in boot mode.
TEST_F(BootloaderUpdateTest, NothingLetsAnUpdateGoAndItsFailureIsShownWithTheMacKept) {
    sim.add(board("b", "1.0.0"));
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 2; }));
    // Makes this update fail in the end, so one run shows both the refusals while it works and
    // what the page offers afterwards.
    flaky->refused_opens = 1;
    controller->start_bootloader_update(mac);
    ASSERT_TRUE(in_phase<phase::Bootloader>());
    // With two boards listed, index 1 is a device and index 2 stands for all devices. None of
    // these calls may take effect now: the board is between its firmware and its new bootloader,
    // and losing track of it would leave it in boot mode. change_channel reports its refusal by
    // returning false.
    controller->disconnect_device();
    controller->connect_device(1);
    controller->connect_device(2);  // all devices
    controller->retry_after_failure();
    controller->open_chosen_device(true);
    controller->restart_and_reopen();
    EXPECT_FALSE(controller->change_channel(Channel::Beta));
    EXPECT_TRUE(in_phase<phase::Bootloader>());
    EXPECT_TRUE(controller->device_state().restarting());
    // The refused calls are not kept for later either. Nothing is waiting to let the board go, and
    // the same check after the failure shows that none was put off until then.
    EXPECT_FALSE(controller->letting_go());
    EXPECT_FALSE(controller->all_devices());
    EXPECT_FALSE(root->confirm_close());

    ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>(); }, 60s)) << phase_text();
    EXPECT_EQ(std::get<phase::Failed>(controller->phase()).message,
              "Bootloader update failed: Writing the bootloader failed");
    EXPECT_FALSE(controller->letting_go());
    EXPECT_TRUE(controller->device_state().not_connected());
    EXPECT_EQ(controller->boot_mode_mac(), mac);
    EXPECT_EQ(app::firmware_area_view(app::page_state(*controller)).panel.button->id, "retry");

    // The one refusal has been used up, so this retry can open the port and write the bootloader.
    controller->retry_after_failure();
    ASSERT_TRUE(drive([&] { return back(); }, 60s)) << phase_text();
    EXPECT_EQ(digest_now(), image_digest());
}

// Retry is about the board whose bootloader update failed: its boot-mode port gone, the other
// board plugged in is not opened in its place.
TEST_F(BootloaderUpdateTest, RetryAfterItsBootPortVanishedOpensOnlyThatBoard) {
    sim.add(board("b", "1.0.0"));
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 2; }));
    // The port goes away when the first block of the bootloader is sent.
    sim.command(R"({"cmd":"boot.faults","board":"a","vanish_at":3})");
    controller->start_bootloader_update(mac);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>(); }, 60s)) << phase_text();
    EXPECT_TRUE(std::get<phase::Failed>(controller->phase())
                    .message.starts_with("Bootloader update failed: "));
    // Board a is neither running its firmware nor in boot mode now, so board b is the only one
    // left to open. That is the situation in which a careless reconnect would pick the wrong
    // board.
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 1; }));

    controller->retry_after_failure();
    // Waits for the message as well, since the failed update had already left the device not
    // connected and without one.
    ASSERT_TRUE(drive([&] {
        return controller->device_state().not_connected() && controller->device_state().message();
    }));
    EXPECT_EQ(controller->device_state().message(), std::string(app::kNoKorvaneFound));
    // Opening a board asks for its versions, so a count of zero shows that board b was left alone.
    EXPECT_EQ(count(sim.requests("b"), "GetVersions"), 0u) << "board b was opened";
}

TEST_F(BootloaderUpdateTest, ABoardThatNeverSaysItsMacFailsAfterTenSecondsAndRetryReopensIt) {
    sim.fault("a", {.kind = "silence", .request = "GetSystemInfo", .times = 1});
    controller->start_bootloader_update(mac);
    ASSERT_TRUE(in_phase<phase::Bootloader>());
    // The update first asks the board for its MAC address, and that question has the same time
    // limit as any other request. Moving the clock by the full limit ends it.
    advance_clock(app::kRequestTimeout);
    ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>(); })) << phase_text();
    EXPECT_EQ(std::get<phase::Failed>(controller->phase()).message,
              "Bootloader update failed: The device did not answer");
    EXPECT_TRUE(controller->device_state().not_connected());
    // A failed update must not go on blocking the window or the choice of device as a running one
    // does.
    EXPECT_TRUE(root->confirm_close());
    EXPECT_TRUE(controller->device_choice_enabled());
    // The restart into boot mode comes after the address is known. As the address never came, the
    // board is still running its firmware.
    EXPECT_EQ(requests_of("RestartIntoBoot"), 0u);

    // The board never left its firmware: Retry finds no boot port and reopens it.
    controller->retry_after_failure();
    ASSERT_TRUE(drive([&] { return back(); })) << phase_text();
    EXPECT_EQ(controller->connected_device()->bootloader_offer, mac);
    // No boot port was opened, neither by the attempt that stopped early nor by the retry.
    EXPECT_EQ(flaky->opens.load(), 0);
}

TEST_F(BootloaderUpdateTest, AfterAReconnectRetryChecksAgainRatherThanLookForBootMode) {
    fail_first_attempt();
    sim.plug("a");  // unplugged and plugged back: it starts its firmware
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 1; }));
    controller->open_chosen_device(true);  // the user connects it again
    ASSERT_TRUE(drive([&] { return back(); })) << phase_text();
    // Connecting the board proves that it runs its firmware, so the remembered address is dropped.
    // Without that, a later Retry for a failed check would go looking for a boot port.
    EXPECT_FALSE(controller->boot_mode_mac());

    // A check that fails puts Retry on the page; Retry checks again.
    root->set_channel(Channel::Beta);  // nothing is published there
    ASSERT_TRUE(drive([&] { return in_phase<phase::Failed>(); })) << phase_text();
    std::size_t checks = 0;
    // Counts the notifications that arrive in the checking phase. It is set up after the first
    // failure, so whatever it counts comes from the retry.
    auto counting = controller->observe([&] {
        if (in_phase<phase::Checking>()) ++checks;
    });
    controller->retry_after_failure();
    // The phase is already Failed when Retry is pressed, so waiting for that alone would end at
    // once. Asking for a check in between makes sure that this is the new failure.
    ASSERT_TRUE(drive([&] { return checks > 0 && in_phase<phase::Failed>(); })) << phase_text();
    EXPECT_TRUE(connected());
    EXPECT_EQ(flaky->opens.load(), 1) << "only the failed attempt's flasher";
}

TEST_F(BootloaderUpdateTest, RetryWithTheBoardNoLongerInBootModeReopensIt) {
    fail_first_attempt();
    // Unlike in the test before, the user does not connect the board again, so the controller
    // still takes it to be in boot mode. Retry has to find out by looking for the port, and opens
    // the board when there is none.
    sim.plug("a");  // unplugged and plugged back: it starts its firmware
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 1; }));
    controller->retry_after_failure();
    ASSERT_TRUE(drive([&] { return back(); }, 60s)) << phase_text();
    // The offer is back because nothing has been written: the first attempt failed on opening the
    // port, and the retry went no further than looking.
    EXPECT_EQ(controller->connected_device()->bootloader_offer, mac) << "the old bootloader";
    EXPECT_EQ(flaky->opens.load(), 1);
}

TEST_F(BootloaderUpdateTest, ALateAnswerOfTheRetryLookupStartsNoSecondFlasher) {
    fail_first_attempt();
    // The Retry's look for the boot port finds it but answers late; meanwhile the user plugs the
    // board back in, connects it and starts the update from the banner.
    flaky->hold_next_list = true;
    controller->retry_after_failure();
    // The listing was taken while the board was in boot mode, so the answer still names its port
    // after the board has been plugged back in.
    ASSERT_TRUE(drive([&] { return flaky->held.load() == 1; }));
    sim.plug("a");
    ASSERT_TRUE(drive([&] { return controller->devices().size() == 1; }));
    controller->open_chosen_device(true);
    ASSERT_TRUE(drive([&] { return back(); }));
    ASSERT_EQ(controller->connected_device()->bootloader_offer, mac);
    // Started after the failed attempt and the retry, so the spans counted below are those of the
    // update from the banner and of any that the late answer might start.
    klog::ScopedCapture capture;
    controller->start_bootloader_update(mac);
    // The answer comes while that update writes.
    ASSERT_TRUE(drive([&] {
        // The phase is copied into a local, because get_if returns a pointer into it that has to
        // stay valid for the next line.
        const app::FirmwarePhase shown = controller->phase();
        auto* p = std::get_if<phase::Bootloader>(&shown);
        return p && p->step.kind == client::BootloaderStep::Kind::Writing;
    }));
    // Released while the other update is writing, the worst moment for the late answer: acting on
    // it would put a second flasher on a port already in use.
    flaky->release_held = true;
    ASSERT_TRUE(drive([&] { return flaky->late_answers.load() == 1; }));
    ASSERT_TRUE(drive([&] { return back(); }, 60s)) << phase_text();
    EXPECT_EQ(flaky->opens.load(), 2) << "the failed attempt and the one from the banner";
    // Counting spans as well as opens also catches an update that was started but did not get as
    // far as the port.
    EXPECT_EQ(updates(*capture).size(), 1u);
    EXPECT_EQ(digest_now(), image_digest());
}

TEST_F(BootloaderUpdateTest, ALateAnswerAfterTheUserReconnectedStartsNothing) {
    fail_first_attempt();
    flaky->hold_next_list = true;
    controller->retry_after_failure();
    // The first retry is now waiting for its listing and stays there until the end of the test,
    // when its answer has nothing left to apply to.
    ASSERT_TRUE(drive([&] { return flaky->held.load() == 1; }));
    // The user does not wait: Retry again, which now reconnects; the board is in boot mode, so
    // it is not found.
    controller->retry_after_failure();
    ASSERT_TRUE(drive([&] { return controller->device_state().not_connected(); }));
    EXPECT_EQ(controller->device_state().message(), std::string(app::kNoKorvaneFound));
    flaky->release_held = true;
    ASSERT_TRUE(drive([&] { return flaky->late_answers.load() == 1; }));
    // Gives the late answer 300 ms to reach the UI. Nothing is expected to happen, so there is no
    // condition to wait for.
    ui->run_until([] { return false; }, 300ms);
    // Idle means that the answer neither started an update nor brought the old failure back, and
    // the open count stays at the one from the first attempt.
    EXPECT_TRUE(in_phase<phase::Idle>()) << phase_text();
    EXPECT_EQ(flaky->opens.load(), 1);
}

}  // namespace
