#pragma once
// A firmware update of one device through its whole plan, across the device's restarts, as one
// task that owns the device's link from start to end: write a step, restart the device, wait for
// it to come back and open it again, check that it runs what was written, and go on with what
// comes next. Both pages that update devices run it; what they do differently is what they hand
// it (`UpdateRoute`): how a step is written (the Device page gives each step a span of its own),
// how a restarted device is waited for (the Device page: hot-plug arrivals and one retry after
// 15 s; the all-devices page: a poll with a deadline), and what comes after a step (the Device
// page asks the catalogue again, and goes on only on the page's word; the all-devices page keeps
// its plan).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "firmware_write.hpp"
#include "jobs.hpp"
#include "korvane/app/phases.hpp"
#include "korvane/client/device.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/manifest.hpp"

namespace korvane::app {

// Where an update stands, as the task reports it, in order.
namespace update_status {
// A step runs: `phase` is Downloading, Writing or Finalizing.
struct Installing {
    PendingUpdate step;
    FirmwarePhase phase;
};
// The step is written; the device was told to restart into it.
struct Restarting {
    PendingUpdate step;
};
// The restarted device is back (or was asked for): it is being opened.
struct Reopening {};
// The device is open again, running `firmware`.
struct Reopened {
    client::UsbDevice device;
    releases::DeviceFirmware firmware;
    std::optional<client::MacAddress> bootloader_mac;
};
// Asking what to install next.
struct Checking {};
}  // namespace update_status

using UpdateStatus =
    std::variant<update_status::Installing, update_status::Restarting, update_status::Reopening,
                 update_status::Reopened, update_status::Checking>;

// Why a device was not opened: the text a page shows (none: nothing to say), and whether the
// open failed rather than found nothing.
struct NotOpened {
    std::optional<std::string> message;
    bool failed = false;
};
using OpenedAgain = std::expected<client::OpenedDevice, NotOpened>;

// What comes after a verified step that was not the last: the steps to install next (the first
// of them next), or none, and then the update ends with `phase`.
struct NextSteps {
    std::vector<releases::Release> steps;
    FirmwarePhase phase;
};

// How an update ends. The link is shut down unless the end hands it back.
namespace update_end {
// Stopped by its page: nothing more was written, and the link is shut down.
struct Stopped {};
struct Updated {
    client::UsbDevice device;  // as last opened
    std::string version;       // the version it runs
};
// A step failed: nothing of it, or part of it, was written. The device is still open.
struct StepFailed {
    std::string error;
    client::Transport link;
};
// The restarted device was not opened again.
struct NotBack {
    NotOpened why;
};
// The device came back running another version than the one written.
struct NotTaken {
    std::string error;
    client::OpenedDevice device;
};
// What came next was no further step: the update ends with the device open.
struct NoFurtherStep {
    client::OpenedDevice device;
    FirmwarePhase phase;
};
}  // namespace update_end

using UpdateEnd =
    std::variant<update_end::Stopped, update_end::Updated, update_end::StepFailed,
                 update_end::NotBack, update_end::NotTaken, update_end::NoFurtherStep>;

struct UpdateRoute {
    // Writes one step on the open device (its phases go to the sink); `step` and `device` say
    // which step of the plan it is, on which device. Nothing is written once `stop` is
    // cancelled before the write began.
    std::function<rt::Async<std::expected<void, std::string>>(
        client::Transport& link, const releases::Release& release, const PendingUpdate& step,
        const client::OpenedDevice& device, PhaseSink progress)>
        write;
    // The restart of a written step: with the link, tells the device to restart (the link ends
    // with that), waits for it to come back and opens it again; `restarted` is the system
    // identifier it has until it restarts. Without a link, the device restarted before the update
    // started, and is opened again.
    std::function<rt::Async<OpenedAgain>(std::optional<client::Transport> link,
                                         usb::DeviceId restarted)>
        restart;
    // After a verified step that was not the last (`done`): what comes next. The steps it gives
    // are installed at once, so a page that may still let the update go decides on them before
    // they come back (the Device page: its word on the check's answer). None: the page let the
    // update go before deciding, and it ends Stopped.
    std::function<rt::Async<std::optional<NextSteps>>(const client::OpenedDevice& device,
                                                      const PendingUpdate& done)>
        next;
    Progress<UpdateStatus> progress;
    // Stops the update at its next wait outside a write: its page let the device go.
    rt::CancellationToken stop;
};

// Where an update starts.
namespace update_start {
// On the open device: the plan's first release is written next, as step `done + 1`.
struct Write {
    client::OpenedDevice device;
    std::vector<releases::Release> plan;  // not empty
    std::uint64_t done = 0;
};
// The step `written` was written and its device restarted: it is opened again, and verified as
// after any restart.
struct Reopen {
    PendingUpdate written;
};
}  // namespace update_start

using UpdateStart = std::variant<update_start::Write, update_start::Reopen>;

// The record of a step: the plan's first release installed as step `done + 1` of the update.
PendingUpdate step_of(const std::vector<releases::Release>& plan, std::uint64_t done);

// Installs a plan step by step, from `start` to its end.
rt::Async<UpdateEnd> run_update(UpdateRoute route, UpdateStart start);

}  // namespace korvane::app
