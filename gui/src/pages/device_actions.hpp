#pragma once
// What the Device page reflects and what its controls do: the page's plain view, and one action
// per control, each called with the values the control was drawn with.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvane/app/device_view.hpp"

class QWidget;

namespace korvane::gui {

struct DeviceActions {
    std::function<app::DevicePageView()> view;
    // Calls the function whenever the view may have changed.
    std::function<app::Subscription(std::function<void()>)> observe;

    std::function<void()> connect;
    std::function<void(std::size_t row)> choose_device;
    std::function<void()> identify;
    std::function<void()> disconnect;

    std::function<void()> check_for_updates;
    std::function<void(std::vector<releases::Release> plan)> install;
    std::function<void()> retry;
    std::function<void(client::MacAddress mac)> update_bootloader;

    std::function<void(app::NetworkInput input, std::string text)> set_network_input;
    std::function<void(client::WifiMode mode)> choose_wifi_mode;
    std::function<void()> save_network;
    std::function<void()> reset_network;
    std::function<void()> restart_now;

    // The all-devices list, made each time the page shows all devices, in the Firmware Update
    // section; the page deletes it when the user chooses a single device again. None: the
    // section stays empty in that mode.
    std::function<QWidget*(QWidget* parent)> all_devices;
};

// The actions on the DeviceController, which they hold weakly (the window owns it).
DeviceActions controller_actions(std::weak_ptr<app::DeviceController> controller);

}  // namespace korvane::gui
