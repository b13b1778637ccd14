#pragma once
// The all-devices page's runtime side: listing the devices, opening one by its identity within
// the answer limit, checking a row's firmware, and updating one device through its whole plan
// across its restarts. Each runs as a task that owns what it was given and never touches the
// page; the waits run on the given clock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "device_access.hpp"
#include "jobs.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/client/device.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/update_check.hpp"

namespace korvane::app {

// Waits until the devices the Device page let go are free (`after`), then lists the devices.
rt::Async<std::expected<std::vector<client::UsbDevice>, std::string>> list_devices_task(
    DeviceAccess access, std::vector<rt::CancellationToken> after);

// Opens the device that carries `identity`, and no other, within kAnswerTimeout from the call:
// "The device did not answer" when the limit passes first (the open is stopped, and whatever it
// opened is closed again before this returns), "The device was unplugged" when no plugged device
// carries the identity, else the open's own error.
rt::Async<std::expected<client::OpenedDevice, std::string>> wait_for_answer(
    DeviceAccess access, client::DeviceAddress identity);

// Whether a plugged device carries the identity; the listing's error otherwise.
rt::Async<std::expected<bool, std::string>> is_listed(const DeviceAccess& access,
                                                      const client::DeviceAddress& identity);

struct RowCheckEnd {
    std::string firmware;  // the running version
    releases::UpdateCheck check;
};

// Opens the device, lets it go at once, and asks the release catalogue what to install.
rt::Async<std::expected<RowCheckEnd, std::string>> check_device(DeviceAccess access,
                                                                client::DeviceAddress identity,
                                                                http::Client client,
                                                                Channel channel,
                                                                std::string releases_base_url);

// After a restart request: waits (one deadline of kRestartTimeout) until the device has left
// the bus and is back, and opens it again. `restarted` is the system identifier the device had
// when it was told to restart: listed under another one, it has left and come back already, even
// when no look fell into the time it was gone.
rt::Async<std::expected<client::OpenedDevice, std::string>> wait_for_restart(
    DeviceAccess access, client::DeviceAddress identity, usb::DeviceId restarted);

// Which of a row's statuses an update sends to the page: every one that says something new (a
// phase or a step begins, a restart), and the fractions of a phase at most every
// kRowProgressInterval, its first and its last (all of it) always. A fraction is dropped only
// within the interval from the last status sent, as a later one will say more. Used by the one
// task, in order.
class RowProgressThrottle {
  public:
    bool pass(const DeviceRowStatus& status, Clock::TimePoint now);
    // When a fraction of the phase last sent passes again; none before the first status.
    std::optional<Clock::TimePoint> next_fraction_at() const;

  private:
    // The last status sent, as far as telling a phase of a step from another goes.
    struct Sent {
        std::string to;
        std::uint64_t step = 0;
        std::size_t phase = 0;
        Clock::TimePoint at;
    };
    std::optional<Sent> last_;
};

// A row's statuses on their way to the page, through the throttle. A fraction it held back is
// sent once its interval has passed, unless a later status went first, so that a write that
// stalls right after a dropped fraction still shows how far it got. The update and the sender of
// what was held back (`send_held_back`) share it, on whichever threads they run; `wake` tells
// that sender that something was held back or went.
class RowProgress {
  public:
    RowProgress(Progress<DeviceRowStatus> progress, std::shared_ptr<Clock> clock,
                rt::Sender<std::monostate> wake);

    const std::shared_ptr<Clock>& clock() const { return clock_; }
    void send(DeviceRowStatus status);
    // When what is held back is due; none while nothing is.
    std::optional<Clock::TimePoint> held_due() const;
    void send_held();
    // Nothing more is sent: the update's outcome comes next.
    void close();

  private:
    mutable std::mutex mutex_;
    Progress<DeviceRowStatus> progress_;
    std::shared_ptr<Clock> clock_;
    rt::Sender<std::monostate> wake_;
    RowProgressThrottle throttle_;
    std::optional<DeviceRowStatus> held_;
    bool closed_ = false;
};

// Sends what the row's throttle held back once it is due, until it is cancelled. It waits on the
// clock only while something is held back.
rt::Async<void> send_held_back(std::shared_ptr<RowProgress> row, rt::Receiver<std::monostate> wake);

struct UpdatedDevice {
    client::UsbDevice device;  // as last opened
    std::string firmware;      // the version it runs
};

// Opens the device and installs the plan's steps in order (update_task.hpp), restarting it after
// each and checking that the new version runs; reports Updating and Restarting statuses through
// `progress` as it goes. The first failure ends it, and the device is let go in every case.
// `unplugged` is cancelled when the device left the bus during a download: the download stops at
// once and the update ends with "The device was unplugged", nothing of the step written.
rt::Async<std::expected<UpdatedDevice, std::string>> run_device_update(
    DeviceAccess access, client::DeviceAddress identity, std::vector<releases::Release> plan,
    http::Client client, Progress<DeviceRowStatus> progress, rt::CancellationToken unplugged);

}  // namespace korvane::app
