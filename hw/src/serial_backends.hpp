#pragma once
// The two forms of the serial-port service behind serial.hpp: the operating system's ports
// (libserialport) and the simulated bus's. serial.cpp picks one per call.

#include <memory>
#include <string>
#include <vector>

#include "korvane/hw/serial.hpp"

namespace korvane::serial::detail {

std::expected<std::vector<PortInfo>, SerialError> list_system_ports();
std::expected<std::unique_ptr<Port>, SerialError> open_system_port(const std::string& name);

std::expected<std::vector<PortInfo>, SerialError> list_bus_ports();
std::expected<std::unique_ptr<Port>, SerialError> open_bus_port(const std::string& name);

}  // namespace korvane::serial::detail
