#pragma once
// The legal states of the Device page's controller, written down as one table: which holder of
// the device link, which firmware phases and whether a plan may be pending go with each state of
// the device. Everything else is a combination no operation may leave behind; the DeviceController
// checks its state against the table after every operation.

#include <cstddef>
#include <string>

#include "device_link.hpp"
#include "korvane/app/device_controller.hpp"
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
// A firmware step's job from its download to its restart, or a bootloader update: stopping it
// could end a write half done.
bool may_be_writing(const ControllerState& state);
// The legal state that keeps the most of `state`: first the device's state and the link's
// holder (a job that holds the link goes on), then the boot-mode MAC and the all-devices page,
// then the phase, then the pending plan. What may change: the device to NotConnected, the link
// to nobody (the page lets the device go), the MAC and the all-devices page dropped, the phase
// to Idle, the plan dropped. A job that may be writing keeps the device's state, its link and
// its phase: only the rest may go, and where that is not enough, `state` is kept as it is.
ControllerState nearest_legal(const ControllerState& state);
// True when `state` is legal; otherwise stops (`stop_on_illegal_states`), or logs it as an ERROR
// and answers false: the controller then goes on from `nearest_legal`.
bool enforce_legal(const ControllerState& state);

}  // namespace korvane::app
