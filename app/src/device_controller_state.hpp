#pragma once
// The legal states of the Device page's controller, written down as one table: which holder of
// the device link, which firmware phases and whether a plan may be pending go with each state of
// the device. Everything else is a combination no operation may leave behind; the DeviceController
// checks its state against the table after every operation.

#include <cstddef>
#include <string>

#include "device_link.hpp"
#include "korvane/app/phases.hpp"

namespace korvane::app {

enum class DeviceStateKind { NotConnected, Connecting, Connected, Restarting };

// What the table looks at, read off the DeviceController.
struct ControllerState {
    DeviceStateKind device = DeviceStateKind::NotConnected;
    DeviceLink::Holder link = DeviceLink::Holder::None;
    std::size_t phase = 0;  // the FirmwarePhase's index
    bool pending = false;   // a plan waits for its next step
    bool boot_mode_mac = false;
    bool all_devices = false;
};

// Whether the state is one of the table's rows (and the two extra rules of its notes).
bool legal(const ControllerState& state);
// "Connected, link with request, phase Downloading, plan pending", for a failed check.
std::string describe(const ControllerState& state);
// An illegal state stops the program with its description in the builds the tests run (and in
// debug builds), so that no test passes through one; elsewhere it is logged as an ERROR.
void enforce_legal(const ControllerState& state);

}  // namespace korvane::app
