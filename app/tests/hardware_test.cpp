// The USB and serial layers `main` picks from the configuration.

#include "korvane/app/hardware.hpp"

#include <gtest/gtest.h>

#include "korvane/core/runtime.hpp"
#include "korvane/hw/serial.hpp"
#include "korvane/hw/usb.hpp"
#include "korvane/sim/harness.hpp"

namespace app = korvane::app;
namespace rt = korvane::rt;

// One configured socket path makes both layers talk to the same simulator. It is declared before
// the hardware, so it is destroyed after it.
TEST(Hardware, TheSimulatedBusServesBothWhenConfigured) {
    korvane::sim::Simulator sim;
    sim.add({.name = "a"});
    app::Config config = app::Config::build_settings();
    config.sim_bus = sim.socket_path();
    app::Hardware hardware = app::open_hardware(config);
    ASSERT_TRUE(hardware.usb && hardware.serial);
    EXPECT_EQ(hardware.usb->name(), "simulated bus");
    EXPECT_EQ(hardware.serial->name(), "simulated bus");

    // Listing USB devices is a task and needs a runtime to run it, whereas list_ports below
    // returns its result directly.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
    auto listed = runtime.block_on(hardware.usb->list());
    // block_on's result wraps the listing's own, so both are checked before the list is read.
    ASSERT_TRUE(listed && listed->has_value());
    EXPECT_EQ((*listed)->size(), 1u);
    auto ports = hardware.serial->list_ports();
    ASSERT_TRUE(ports.has_value()) << ports.error().text();
    EXPECT_TRUE(ports->empty()) << "no board is in boot mode";
}

// Only names are compared and nothing is listed, so devices plugged into the machine do not
// matter.
TEST(Hardware, TheSystemsLayersWithoutABus) {
    app::Hardware hardware = app::open_hardware(app::Config::build_settings());
    ASSERT_TRUE(hardware.usb && hardware.serial);
    EXPECT_EQ(hardware.usb->name(), "libusb");
#ifdef _WIN32
    EXPECT_EQ(hardware.serial->name(), "Windows serial ports");
#else
    EXPECT_EQ(hardware.serial->name(), "libserialport");
#endif
}
