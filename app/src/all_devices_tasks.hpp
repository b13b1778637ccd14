#pragma once
// The all-devices page's runtime side: listing the devices, opening one by its identity within
// the answer limit, checking a row's firmware, and updating one device through its whole plan
// across its restarts. Each runs as a task that owns what it was given and never touches the
// page; the waits run on the given clock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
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

struct CheckOutcome {
    std::string firmware;  // the running version
    releases::UpdateCheck check;
};

// Opens the device, lets it go at once, and asks the release catalogue what to install.
rt::Async<std::expected<CheckOutcome, std::string>> check_device(DeviceAccess access,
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

struct UpdatedDevice {
    client::UsbDevice device;  // as last opened
    std::string firmware;      // the version it runs
};

// Opens the device and installs the plan's steps in order (update_task.hpp), restarting it after
// each and checking that the new version runs; reports Updating and Restarting statuses through
// `progress` as it goes. The first failure ends it, and the device is let go in every case.
rt::Async<std::expected<UpdatedDevice, std::string>> run_device_update(
    DeviceAccess access, client::DeviceAddress identity, std::vector<releases::Release> plan,
    http::Client client, Progress<DeviceRowStatus> progress);

}  // namespace korvane::app
