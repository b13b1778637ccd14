#pragma once
// The USB and serial layers the program talks to, chosen once by `main` from the configuration
// and handed to whatever needs them.

#include <memory>

#include "korvane/app/config.hpp"

namespace korvane::usb {
class Backend;
}
namespace korvane::serial {
class Backend;
}

namespace korvane::app {

struct Hardware {
    std::shared_ptr<usb::Backend> usb;
    std::shared_ptr<serial::Backend> serial;
};

// The simulated bus at `config.sim_bus` for both when it is set (one connection, made at the
// first request), the system's (libusb and libserialport) otherwise.
Hardware open_hardware(const Config& config);

}  // namespace korvane::app
