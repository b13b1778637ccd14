#pragma once
// Plain pieces of the Windows serial-port form, apart so that tests reach them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/hw/serial.hpp"

namespace korvane::serial::detail {

struct UsbIds {
    std::uint16_t vendor;
    std::uint16_t product;
    std::optional<std::string> serial;  // the device's own serial number, when it has one
};

// The vendor, product and serial number in a USB device's instance id
// (`USB\VID_303A&PID_1001\5C3A9F`); nothing for an id that is not a USB device's.
std::optional<UsbIds> usb_ids(std::wstring_view instance_id);

// The path that opens a port of that name (`COM12` -> `\\.\COM12`).
std::wstring device_path(std::string_view name);

// Opens the serial device at `path` (`\\.\COM3`, or a host's terminal as wine names it) and sets
// it to 115200 8N1 without flow control. With `lines`, the port's modem lines are sent there
// instead of to the device; `name` is the port's listed name, used in messages.
std::expected<std::unique_ptr<Port>, SerialError> open_device(std::string name,
                                                              const std::wstring& path,
                                                              LineSetter lines);

// The Windows path of a host's file (`/dev/pts/3`) where the program runs under wine, which
// shows the host's files as its own; nothing elsewhere.
std::optional<std::wstring> host_device_path(std::string_view host_path);

std::string narrow(std::wstring_view text);
std::wstring widen(std::string_view text);
std::string system_text(unsigned long code);

}  // namespace korvane::serial::detail
