#pragma once
// Rewriting a Korvane's second-stage bootloader through the chip's ROM serial bootloader, once
// the board's MAC is known and the device has been sent into ROM boot mode: wait for the boot
// port, write the image at flash offset 0 (on the runtime's blocking pool), wait until the
// device is back on USB running its firmware, and compare the bootloader digest it reports with
// the image's.

#include <chrono>
#include <expected>
#include <memory>

#include "korvane/client/bootloader_image.hpp"
#include "korvane/client/reflash_error.hpp"
#include "korvane/client/serial_flash.hpp"
#include "korvane/client/wire.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/hw/serial.hpp"

namespace korvane::usb {
class Backend;
}

namespace korvane::client {

// The waits of a reflash and the USB and serial layers it looks through. The waits' defaults
// are the operation's; tests shorten them. Both layers are required.
struct ReflashOptions {
    std::chrono::seconds boot_port{60};      // looking for the boot port, from the start
    std::chrono::seconds device_return{30};  // waiting for the device, from the end of the write
    rt::Duration pause = std::chrono::milliseconds(250);  // between two looks or reopen attempts
    rt::Duration response_timeout = std::chrono::seconds(5);  // of the link reopened after it
    serial::FlasherTimeouts flasher;
    std::shared_ptr<usb::Backend> usb;        // where the device comes back
    std::shared_ptr<serial::Backend> serial;  // where its boot port shows up
};

// Runs on the calling task's runtime (its blocking steps on the runtime's blocking pool). The
// progress sender is moved in and released when the operation ends, on every path.
rt::Async<std::expected<void, ReflashError>> reflash_bootloader(bootloader::BootloaderImage image,
                                                                BootloaderSteps progress,
                                                                MacAddress mac,
                                                                ReflashOptions options);

}  // namespace korvane::client
