#pragma once
// The Device page's state: one alternative per situation the page may be in, each holding exactly
// what that situation needs (the device's link, the job that holds it, the plan, the phase, the
// boot-mode MAC). What the page shows (the device's state, the firmware phase, the pending plan)
// is read off it; no other field says any of it.
//
// Who holds the link: `Connected` holds it, free for a job; a job holds it from its start to its
// result, and its alternative holds the job. The jobs that may be writing (`Step`, `Bootloader`)
// hold a `WritingJob`, which cannot be let go: nothing stops them but their own end (and an unplug
// before a step wrote anything), and the close is refused while they run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "device_letting_go.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/app/phases.hpp"
#include "korvane/client/transport.hpp"

namespace korvane::app {

// A job that may be writing: from a step's first block to its restart, or a bootloader update.
// Unlike a `Job` it has no let-go; only a step that has written nothing yet may be stopped.
struct WritingJob {
    std::uint64_t id = 0;
    rt::CancellationToken stop;
    std::shared_ptr<RestartArrivals> arrivals;
};

// The alternatives' handlers of a visit, side by side.
template <typename... F>
struct overloaded : F... {
    using F::operator()...;
};
template <typename... F>
overloaded(F...) -> overloaded<F...>;

namespace page {

// What a connected device shows while no update holds it.
using ResultPhase = std::variant<phase::Idle, phase::Checking, phase::UpToDate, phase::Available,
                                 phase::Unavailable, phase::Failed>;
// The phases of a firmware step.
using StepPhase = std::variant<phase::Downloading, phase::Writing, phase::Finalizing>;

// No device open: nothing yet, the last plan's end, or why the last attempt failed.
struct NoDevice {
    std::optional<std::string> message;
    std::variant<phase::Idle, phase::Updated, phase::Failed> shown;
};
// A bootloader update failed: Retry starts from boot mode, where it may have left the board.
struct BootModeFailure {
    phase::Failed failure;
    client::MacAddress mac;
};
// Retry after a failed bootloader update looks for the board's boot-mode port.
struct LookingForBootPort {
    std::uint64_t lookup = 0;
    phase::Failed failure;
    client::MacAddress mac;
};
// An open runs, and brings the link when it succeeds.
struct Opening {
    Job job;
};
// A device is open, its link with the page. `check` is the check whose result may apply.
struct Connected {
    ConnectedDevice device;
    client::Transport link;
    ResultPhase phase;
    std::uint64_t check = 0;
};
// Identify or a Wi-Fi request holds the link.
struct Requesting {
    Job job;
    ConnectedDevice device;
    ResultPhase phase;
    std::uint64_t check = 0;
};
// A firmware step runs; its device unplugged meanwhile (none), the step still reports its end.
struct Step {
    WritingJob job;
    PendingUpdate step;
    StepPhase phase;
    std::optional<ConnectedDevice> device;
};
// A restart: after a written step (`plan`), or Restart Now (none). The device is waited for,
// then (`reopening`) opened again; Connect between two steps opens it again at once.
struct Restarting {
    Job job;
    std::optional<PendingUpdate> plan;
    bool reopening = false;
};
// Between two steps: the device is back, verified, and the update asks what comes next; it
// installs nothing until the page's word has moved it on to its next `Step`. `ends_on`: the page
// took a check's answer that offers no further step, on that channel, and the update ends with it.
struct Back {
    Job job;
    PendingUpdate done;
    ConnectedDevice device;
    bool checking = false;
    std::optional<Channel> ends_on;
};
// Between two steps, the device not back (or unplugged): Connect goes on with the plan.
struct PlanWaiting {
    PendingUpdate plan;
    std::optional<std::string> message;
};
// A bootloader update runs (`step`), or was written and its device is being opened (none).
struct Bootloader {
    WritingJob job;
    client::MacAddress mac;
    std::optional<BootloaderStep> step;
};
// The chooser's "All devices" row: the all-devices page runs.
struct AllDevicesChosen {
    std::shared_ptr<AllDevices> page;
    Subscription subscription;
};

// The alternatives of a job that may be writing.
template <typename S>
concept writing = requires(S& s) {
    requires std::is_same_v<decltype(s.job), WritingJob>;
};

using State =
    std::variant<NoDevice, BootModeFailure, LookingForBootPort, Opening, Connected, Requesting,
                 Step, Restarting, Back, PlanWaiting, Bootloader, AllDevicesChosen>;

}  // namespace page

struct DeviceController::PageState {
    page::State value;

    template <typename S>
    S* get() {
        return std::get_if<S>(&value);
    }
    template <typename S>
    const S* get() const {
        return std::get_if<S>(&value);
    }
    template <typename S>
    bool is() const {
        return std::holds_alternative<S>(value);
    }
};

}  // namespace korvane::app
