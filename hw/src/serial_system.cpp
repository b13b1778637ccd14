// The backend of the operating system's serial ports, over its platform's form.

#include <fmt/format.h>

#include "korvane/hw/serial.hpp"
#include "serial_system.hpp"

namespace korvane::serial {

namespace {

class SystemBackend final : public Backend {
  public:
    std::string_view name() const override { return system_ports::kBackendName; }

    std::expected<std::vector<PortInfo>, SerialError> list_ports() override {
        return system_ports::list();
    }

    std::expected<std::unique_ptr<Port>, SerialError> open_port(const std::string& name) override {
#ifdef KORVANE_SERIAL_SIMULATED_ONLY
        // This build carries the synthetic test bootloader: it must never talk to real hardware.
        return std::unexpected(SerialError{
            SerialError::Kind::Open,
            fmt::format("{}: this build only opens the ports of the simulated bus", name)});
#else
        return system_ports::open(name);
#endif
    }
};

}  // namespace

std::shared_ptr<Backend> make_system_backend() {
    return std::make_shared<SystemBackend>();
}

}  // namespace korvane::serial
