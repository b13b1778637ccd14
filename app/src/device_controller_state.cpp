#include "device_controller_state.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "device_controller_jobs.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::app {

namespace {

using Holder = DeviceLink::Holder;
using Device = DeviceStateKind;

// The phases as bits, by their index in FirmwarePhase.
template <typename P, std::size_t I = 0>
constexpr std::size_t index_of() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, FirmwarePhase>, P>) {
        return I;
    } else {
        return index_of<P, I + 1>();
    }
}
constexpr std::uint32_t bit(std::size_t index) {
    return std::uint32_t{1} << index;
}
template <typename... P>
constexpr std::uint32_t phases() {
    return (bit(index_of<P>()) | ...);
}

constexpr std::uint32_t kIdle = phases<phase::Idle>();
constexpr std::uint32_t kFailed = phases<phase::Failed>();
// The results a connected device shows (none of them busy).
constexpr std::uint32_t kResults = phases<phase::Idle, phase::Checking, phase::UpToDate,
                                          phase::Available, phase::Unavailable, phase::Failed>();
// The phases of a firmware step's task.
constexpr std::uint32_t kStep = phases<phase::Downloading, phase::Writing, phase::Finalizing>();

enum class Plan { None, Pending, Either };

struct Row {
    Device device;
    Holder link;
    std::uint32_t phases;
    Plan plan;
    const char* meaning;
};

// The table. Two notes go with it: the boot-mode MAC of a failed bootloader update is kept only
// in the first row's Failed; the all-devices page is chosen only in the first row's Idle, with
// no plan.
constexpr std::uint32_t kUpdate = kStep | phases<phase::Idle, phase::Checking>();
constexpr std::array<Row, 13> kStates = {{
    {Device::NotConnected, Holder::None, phases<phase::Idle, phase::Updated, phase::Failed>(),
     Plan::None,
     "no device open: nothing yet, the last plan's end, or why the last attempt failed"},
    {Device::NotConnected, Holder::None, kIdle, Plan::Pending,
     "a plan between two steps whose device did not come back or was unplugged"},
    {Device::NotConnected, Holder::Update, kStep, Plan::Pending,
     "the step of a device that was unplugged: its task still reports how it ended"},
    {Device::Connecting, Holder::Open, kIdle, Plan::None, "an open runs"},
    {Device::Connecting, Holder::Update, kIdle, Plan::Pending,
     "an update opens its device again: after a restart, or Connect between two steps"},
    {Device::Connecting, Holder::Restart, kIdle, Plan::None,
     "after Restart Now: the device is back and being opened"},
    {Device::Connecting, Holder::Bootloader, kIdle, Plan::None,
     "after a bootloader update: the device is back and being opened"},
    {Device::Connected, Holder::Page, kResults, Plan::None, "a device is open and the link free"},
    {Device::Connected, Holder::Request, kResults, Plan::None,
     "Identify or a Wi-Fi request holds the link"},
    {Device::Connected, Holder::Update, kUpdate, Plan::Pending,
     "an update holds the link: a step runs, or the device is back between two steps"},
    {Device::Restarting, Holder::Update, kIdle, Plan::Pending,
     "an update waits for its device to come back between two steps"},
    {Device::Restarting, Holder::Restart, kIdle, Plan::None,
     "after Restart Now: waiting for the device to come back"},
    {Device::Restarting, Holder::Bootloader, phases<phase::Bootloader>(), Plan::None,
     "a bootloader update runs, with the link or from boot mode"},
}};

bool matches(const Row& row, const ControllerState& state) {
    if (row.device != state.device || row.link != state.link) return false;
    if ((row.phases & bit(state.phase)) == 0) return false;
    if (row.plan == Plan::None && state.pending) return false;
    if (row.plan == Plan::Pending && !state.pending) return false;
    return true;
}

std::string_view device_name(Device device) {
    switch (device) {
        case Device::NotConnected:
            return "NotConnected";
        case Device::Connecting:
            return "Connecting";
        case Device::Connected:
            return "Connected";
        case Device::Restarting:
            return "Restarting";
    }
    return "?";
}

}  // namespace

bool legal(const ControllerState& state) {
    const Row* found = nullptr;
    for (const Row& row : kStates) {
        if (matches(row, state)) {
            found = &row;
            break;
        }
    }
    if (!found) return false;
    const bool first_row = found == &kStates[0];
    if (state.boot_mode_mac && !(first_row && bit(state.phase) == kFailed)) return false;
    if (state.all_devices && !(first_row && bit(state.phase) == kIdle)) return false;
    return true;
}

std::string describe(const ControllerState& state) {
    return fmt::format("{}, link with {}, phase {}{}{}{}", device_name(state.device),
                       holder_name(state.link), state.phase, state.pending ? ", plan pending" : "",
                       state.boot_mode_mac ? ", boot-mode MAC" : "",
                       state.all_devices ? ", all devices chosen" : "");
}

bool may_be_writing(const ControllerState& state) {
    if (state.link == Holder::Bootloader) return true;
    return state.link == Holder::Update && (bit(state.phase) & kStep) != 0;
}

ControllerState nearest_legal(const ControllerState& state) {
    if (legal(state)) return state;
    constexpr std::size_t kIdleIndex = index_of<phase::Idle>();
    // A job that may be writing keeps its link, the device's state and its phase whatever else is
    // wrong: stopping it, or showing it as idle, would let the window close in the middle of a
    // write.
    const bool writing = may_be_writing(state);
    // From the least change to the most: the later a choice, the more it gives up.
    for (bool keep_device : {true, false}) {
        for (bool keep_link : {true, false}) {
            for (bool keep_extras : {true, false}) {
                for (bool keep_phase : {true, false}) {
                    for (bool keep_plan : {true, false}) {
                        if (writing && !(keep_device && keep_link && keep_phase)) continue;
                        ControllerState next = state;
                        if (!keep_device) next.device = Device::NotConnected;
                        if (!keep_link) next.link = Holder::None;
                        if (!keep_phase) next.phase = kIdleIndex;
                        if (!keep_plan) next.pending = false;
                        if (!keep_extras) next.boot_mode_mac = next.all_devices = false;
                        if (legal(next)) return next;
                    }
                }
            }
        }
    }
    // Nothing legal keeps the writing job: it goes on as it is, and its end sets the page right.
    if (writing) return state;
    return ControllerState{};  // nothing open, Idle: the state at start
}

namespace {
std::atomic<bool> g_stop_on_illegal_states{false};
}  // namespace

void stop_on_illegal_states(bool stop) {
    g_stop_on_illegal_states = stop;
}

bool enforce_legal(const ControllerState& state) {
    if (legal(state)) return true;
    const std::string what = describe(state);
    if (g_stop_on_illegal_states) {
        fmt::print(stderr,
                   "korvane: the Device page's controller is in a state it may not be in: {}\n",
                   what);
        std::abort();
    }
    KLOG_ERROR(log::targets::kGuiUpdater, "The Device page left the states it may be in",
               {"state", what}, {"goes_on_as", describe(nearest_legal(state))});
    return false;
}

void DeviceController::check_state() {
    ControllerState state;
    state.device = static_cast<DeviceStateKind>(device_state_.value.index());
    state.link = jobs_->link.holder();
    state.phase = phase_.index();
    state.pending = pending_update_.has_value();
    state.boot_mode_mac = boot_mode_mac_.has_value();
    state.all_devices = all_devices_ != nullptr;
    if (enforce_legal(state)) return;

    // Going on from the nearest legal state: only ever towards less.
    const ControllerState next = nearest_legal(state);
    if (next.link == Holder::None && state.link != Holder::None) jobs_->link.let_go();
    if (next.device != state.device) device_state_ = DeviceState{DeviceState::NotConnected{}};
    if (next.phase != state.phase) phase_ = phase::Idle{};
    if (!next.pending) pending_update_.reset();
    if (!next.boot_mode_mac) boot_mode_mac_.reset();
    if (!next.all_devices && all_devices_) {
        all_devices_.reset();
        all_devices_subscription_.reset();
    }
    changed();
}

}  // namespace korvane::app
