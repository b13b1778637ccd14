// The table of the Device page controller's legal states: each way the page once got stuck is a
// combination the table does not hold.

#include "device_controller_state.hpp"

#include <gtest/gtest.h>

#include "korvane/core/log.hpp"

namespace app = korvane::app;
namespace phase = korvane::app::phase;
using Device = app::DeviceStateKind;
using Holder = app::DeviceLink::Holder;

namespace {

template <typename P>
std::size_t index_of() {
    return app::FirmwarePhase(P{}).index();
}

TEST(DeviceControllerStates, TheTableHoldsWhatThePageGoesThroughAndNothingElse) {
    struct Case {
        const char* what;
        app::ControllerState state;
        bool legal;
    };
    const std::vector<Case> cases = {
        {"at start", {Device::NotConnected, Holder::None, index_of<phase::Idle>()}, true},
        {"an open", {Device::Connecting, Holder::Open, index_of<phase::Idle>()}, true},
        {"checked, link free",
         {Device::Connected, Holder::Page, index_of<phase::Available>()},
         true},
        {"Identify while checking",
         {Device::Connected, Holder::Request, index_of<phase::Checking>()},
         true},
        {"a step", {Device::Connected, Holder::Update, index_of<phase::Writing>(), true}, true},
        {"restarting between steps",
         {Device::Restarting, Holder::Update, index_of<phase::Idle>(), true},
         true},
        {"reopening between steps",
         {Device::Connecting, Holder::Update, index_of<phase::Idle>(), true},
         true},
        {"back between steps, checking",
         {Device::Connected, Holder::Update, index_of<phase::Checking>(), true},
         true},
        {"the step of an unplugged device",
         {Device::NotConnected, Holder::Update, index_of<phase::Finalizing>(), true},
         true},
        {"between steps, the device not back",
         {Device::NotConnected, Holder::None, index_of<phase::Idle>(), true},
         true},
        {"restarted by Restart Now",
         {Device::Restarting, Holder::Restart, index_of<phase::Idle>()},
         true},
        {"a bootloader update from boot mode",
         {Device::Restarting, Holder::Bootloader, index_of<phase::Bootloader>()},
         true},
        {"a bootloader written, the device being opened again",
         {Device::Connecting, Holder::Bootloader, index_of<phase::Idle>()},
         true},
        {"restarting with nothing waiting for the device",
         {Device::Restarting, Holder::None, index_of<phase::Idle>()},
         false},
        {"a failed bootloader update, Retry from boot mode",
         {Device::NotConnected, Holder::None, index_of<phase::Failed>(), false, true},
         true},
        {"all devices chosen",
         {Device::NotConnected, Holder::None, index_of<phase::Idle>(), false, false, true},
         true},

        // A request holds the link while the plan's check runs: the next step cannot start.
        {"a request between steps",
         {Device::Connected, Holder::Request, index_of<phase::Checking>(), true},
         false},
        // A boot-mode MAC kept past a reconnect sends Retry the wrong way.
        {"a stale boot-mode MAC",
         {Device::Connected, Holder::Page, index_of<phase::Failed>(), false, true},
         false},
        {"a busy phase and nobody writing",
         {Device::Connected, Holder::Page, index_of<phase::Writing>(), true},
         false},
        // A request task that lost its link: Identify would look enabled and be refused.
        {"connected without a link",
         {Device::Connected, Holder::None, index_of<phase::Idle>()},
         false},
        {"a step without its plan",
         {Device::Connected, Holder::Update, index_of<phase::Writing>(), false},
         false},
        {"the link with the page between two steps",
         {Device::Connected, Holder::Page, index_of<phase::Checking>(), true},
         false},
        {"a bootloader update with a plan pending",
         {Device::Restarting, Holder::Bootloader, index_of<phase::Bootloader>(), true},
         false},
        {"updated and still connected",
         {Device::Connected, Holder::Page, index_of<phase::Updated>()},
         false},
        {"all devices chosen with a link",
         {Device::NotConnected, Holder::Page, index_of<phase::Idle>(), false, false, true},
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::legal(c.state), c.legal) << c.what << ": " << app::describe(c.state);
    }
}

// The program a user runs does not stop there: it logs the state and goes on.
TEST(DeviceControllerStates, TheProgramLogsAnIllegalStateAndGoesOn) {
    korvane::log::ScopedCapture capture;
    app::enforce_legal({Device::Connected, Holder::None, index_of<phase::Idle>()});
    auto logged = capture->records_with("The Device page left the states it may be in");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, korvane::log::Level::Error);
}

// Where the program goes on from: it keeps what it can of the device's state and the link's
// holder (a job that holds the link goes on), then of the page shown, the phase and the plan. A
// job that may be writing (a firmware step, a bootloader update) keeps its link, the device's
// state and its phase: only what lies beside them may go, and where that is not enough it goes on
// as it is. Letting it go would stop a write half done and let the window close.
TEST(DeviceControllerStates, TheNearestLegalStateGivesUpAsLittleAsItCan) {
    struct Case {
        const char* what;
        app::ControllerState from;
        app::ControllerState to;
    };
    const std::size_t idle = index_of<phase::Idle>();
    const std::size_t available = index_of<phase::Available>();
    const std::size_t failed = index_of<phase::Failed>();
    const std::size_t writing = index_of<phase::Writing>();
    const std::size_t finalizing = index_of<phase::Finalizing>();
    const std::size_t bootloader = index_of<phase::Bootloader>();
    const std::vector<Case> cases = {
        {"a check's result over the update's plan: the update goes on",
         {Device::Connected, Holder::Update, available, true},
         {Device::Connected, Holder::Update, idle, true}},
        {"a plan with the link free: the plan goes",
         {Device::Connected, Holder::Page, available, true},
         {Device::Connected, Holder::Page, available, false}},
        {"connected without a link: not connected",
         {Device::Connected, Holder::None, failed},
         {Device::NotConnected, Holder::None, failed}},
        {"not connected with the page's link: the link is let go",
         {Device::NotConnected, Holder::Page, idle},
         {Device::NotConnected, Holder::None, idle}},
        {"all devices beside a failure",
         {Device::NotConnected, Holder::None, failed, false, false, true},
         {Device::NotConnected, Holder::None, idle, false, false, true}},
        // Jobs that may be writing.
        {"a step without its plan: as it is",
         {Device::Connected, Holder::Update, writing, false},
         {Device::Connected, Holder::Update, writing, false}},
        {"the step of an unplugged device without its plan: as it is",
         {Device::NotConnected, Holder::Update, finalizing, false},
         {Device::NotConnected, Holder::Update, finalizing, false}},
        {"a step beside the all-devices page: the page goes",
         {Device::Connected, Holder::Update, writing, true, false, true},
         {Device::Connected, Holder::Update, writing, true}},
        {"a bootloader update beside a stale boot-mode MAC: the MAC goes",
         {Device::Restarting, Holder::Bootloader, bootloader, false, true},
         {Device::Restarting, Holder::Bootloader, bootloader}},
        {"a bootloader update with a plan: the plan goes",
         {Device::Restarting, Holder::Bootloader, bootloader, true},
         {Device::Restarting, Holder::Bootloader, bootloader}},
        {"a bootloader update shown as connected: as it is",
         {Device::Connected, Holder::Bootloader, bootloader},
         {Device::Connected, Holder::Bootloader, bootloader}},
        {"a written bootloader's reopen shown as connected: as it is",
         {Device::Connected, Holder::Bootloader, idle},
         {Device::Connected, Holder::Bootloader, idle}},
    };
    for (const auto& c : cases) {
        const app::ControllerState to = app::nearest_legal(c.from);
        EXPECT_TRUE(app::legal(to) || app::may_be_writing(c.from)) << c.what;
        EXPECT_EQ(app::describe(to), app::describe(c.to)) << c.what;
    }
    // Between two steps nothing writes: the page may let the update go.
    EXPECT_FALSE(app::may_be_writing({Device::Restarting, Holder::Update, idle, true}));
    EXPECT_TRUE(app::may_be_writing({Device::Connected, Holder::Update, writing, true}));
}

// The check is on where the tests run: a state outside the table ends the test that reached it.
TEST(DeviceControllerStatesDeathTest, AnIllegalStateStopsTheTestThatReachedIt) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    app::stop_on_illegal_states(true);
    const app::ControllerState lost{Device::Connected, Holder::None, index_of<phase::Idle>()};
    EXPECT_DEATH(app::enforce_legal(lost), "a state it may not be in: Connected, link with none");
    app::enforce_legal({Device::Connected, Holder::Page, index_of<phase::Idle>()});
    app::stop_on_illegal_states(false);
}

}  // namespace
