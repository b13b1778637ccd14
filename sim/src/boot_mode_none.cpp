// A simulator without a ROM bootloader: a board restarted into boot mode stays off the bus
// until a test plugs it back in, and there are no serial ports.

#include "boot_mode.hpp"

namespace korvane::sim {

std::unique_ptr<BootMode> make_boot_mode(BootModeHost&) {
    return nullptr;
}

}  // namespace korvane::sim
