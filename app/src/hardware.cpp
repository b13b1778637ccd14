/*
 * Picks the USB and serial backends together: the simulated bus when its socket is configured,
 * otherwise libusb and the system's serial ports.
 */
#include "korvane/app/hardware.hpp"

#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/hw/serial.hpp"
#include "korvane/hw/simbus.hpp"
#include "korvane/hw/usb.hpp"

namespace korvane::app {

Hardware open_hardware(const Config& config) {
    if (config.sim_bus) {
        auto bus = simbus::Client::create(*config.sim_bus);
        KLOG_INFO(log::targets::kGui, "USB and serial ports go through the simulated bus",
                  {"socket", *config.sim_bus});
        // Both backends get the same client, so they share one simulated bus.
        return Hardware{usb::make_sim_backend(bus), serial::make_sim_backend(bus)};
    }
    return Hardware{usb::make_libusb_backend(), serial::make_system_backend()};
}

}  // namespace korvane::app
