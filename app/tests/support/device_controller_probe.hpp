#pragma once
// States of the Device page's controller that no operation reaches, forced by a test to show what
// the controller does once it finds itself in one.

#include "device_controller_jobs.hpp"
#include "korvane/app/device_controller.hpp"

namespace korvane::app {

struct DeviceControllerProbe {
    // The plan's record dropped, then the state checked as at the end of any operation.
    static void drop_plan(DeviceController& controller) {
        controller.pending_update_.reset();
        controller.check_state();
    }
    // The device let go whatever holds its link, as the page once did from a state it may not
    // be in: the job is stopped, the page shows nothing connected.
    static void let_go(DeviceController& controller) {
        controller.let_device_go(DeviceState{DeviceState::NotConnected{}});
        controller.set_phase(phase::Idle{});
        controller.changed();
    }
};

// The tests stop on a state the controller's table does not hold; this one lets the program's
// way with it run instead, while it lives.
class GoOnFromIllegalStates {
  public:
    GoOnFromIllegalStates() { stop_on_illegal_states(false); }
    ~GoOnFromIllegalStates() { stop_on_illegal_states(true); }
    GoOnFromIllegalStates(const GoOnFromIllegalStates&) = delete;
    GoOnFromIllegalStates& operator=(const GoOnFromIllegalStates&) = delete;
};

}  // namespace korvane::app
