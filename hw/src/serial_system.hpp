#pragma once
// The operating system's serial ports, as each platform's form gives them (libserialport, or the
// Win32 serial calls); serial_system.cpp makes the backend of them.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/hw/serial.hpp"

namespace korvane::serial::system_ports {

// How the backend names itself in logs.
extern const std::string_view kBackendName;

std::expected<std::vector<PortInfo>, SerialError> list();

#ifndef KORVANE_SERIAL_SIMULATED_ONLY
std::expected<std::unique_ptr<Port>, SerialError> open(const std::string& name);
#endif

}  // namespace korvane::serial::system_ports
