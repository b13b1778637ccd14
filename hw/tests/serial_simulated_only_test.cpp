// A build that carries the synthetic test bootloader never opens a port of the system: that image
// must never reach a real chip. This program is linked against the serial layer compiled as such
// a build compiles it.

#include <gtest/gtest.h>

#include <string>

#include "korvane/hw/serial.hpp"

namespace serial = korvane::serial;

TEST(SimulatedOnlyBuild, TheSystemBackendListsButNeverOpensAPort) {
    auto system = serial::make_system_backend();
    auto listed = system->list_ports();
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    std::vector<std::string> names = {"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyS0", "COM7"};
    for (const auto& port : *listed) names.push_back(port.name);
    for (const std::string& name : names) {
        auto opened = system->open_port(name);
        ASSERT_FALSE(opened.has_value()) << name;
        EXPECT_EQ(opened.error().kind, serial::SerialError::Kind::Open);
        EXPECT_EQ(opened.error().text(),
                  name + ": this build only opens the ports of the simulated bus");
    }
}
