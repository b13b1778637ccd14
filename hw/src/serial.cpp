#include "korvane/hw/serial.hpp"

#include <cstdlib>

#include "serial_backends.hpp"

namespace korvane::serial {

namespace {

// The bus is chosen at each call, as the USB layer does, so that a test can point a process at a
// simulator it started after the process began.
bool on_simulated_bus() {
    const char* path = std::getenv("KORVANE_SIM_BUS");
    return path != nullptr && *path != '\0';
}

}  // namespace

std::expected<std::vector<PortInfo>, SerialError> list_ports() {
    return on_simulated_bus() ? detail::list_bus_ports() : detail::list_system_ports();
}

std::expected<std::unique_ptr<Port>, SerialError> open_port(const std::string& name) {
    return on_simulated_bus() ? detail::open_bus_port(name) : detail::open_system_port(name);
}

}  // namespace korvane::serial
