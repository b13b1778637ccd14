#pragma once
// Plain pieces of the Windows serial-port form, apart so that tests reach them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

std::string narrow(std::wstring_view text);
std::wstring widen(std::string_view text);
std::string system_text(unsigned long code);

}  // namespace korvane::serial::detail
