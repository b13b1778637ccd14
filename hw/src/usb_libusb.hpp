#pragma once
// Parts of the libusb backend that are plain code over libusb's records.

#ifdef _WIN32
// libusb.h brings in windows.h; WinSock 2 must come first, or asio refuses the old WinSock.
#include <winsock2.h>
#endif
#include <libusb.h>

#include <cstdint>
#include <vector>

namespace korvane::usb::detail {

// The bytes of a configuration descriptor set, rebuilt from libusb's parsed form (libusb gives
// no raw copy without opening the device): every descriptor in the order libusb found it, with
// the descriptors it did not parse (its `extra` bytes) where they stood.
std::vector<std::uint8_t> raw_configuration(const libusb_config_descriptor& config);

}  // namespace korvane::usb::detail
