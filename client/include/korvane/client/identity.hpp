#pragma once
// How a Korvane is named and found again: its USB serial number read as a UUID (the lasting
// identity its firmware reports), else the USB port it is plugged into; and the short texts the
// pages show for a device.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "korvane/client/usb_device.hpp"
#include "korvane/client/uuid.hpp"
#include "korvane/client/wire.hpp"

namespace korvane::client {

// An IP address and TCP port, for a device reached over the network.
struct SocketAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // V4: the first 4; network order
    std::uint32_t scope_id = 0;            // V6 only; 0 for none
    std::uint16_t port = 0;

    static SocketAddress v4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
    static SocketAddress v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                            std::uint32_t scope_id = 0);

    // "a.b.c.d:port", or "[v6]:port" and "[v6%scope]:port" with the address in its shortest
    // standard form.
    std::string display() const;

    bool operator==(const SocketAddress&) const = default;
};

class DeviceAddress {
  public:
    enum class Kind { Uuid, Socket, Code, Text };
    using Socket = SocketAddress;

    static DeviceAddress uuid(client::Uuid value) { return DeviceAddress(value); }
    static DeviceAddress socket(Socket value) { return DeviceAddress(value); }
    static DeviceAddress code(ShortCode value) { return DeviceAddress(value); }
    static DeviceAddress text(std::string value) { return DeviceAddress(std::move(value)); }

    // Uuid with the serial number read as a UUID, else Text with the device's location.
    static DeviceAddress from_usb(const UsbDevice& device);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const client::Uuid& uuid_value() const { return std::get<0>(value_); }
    const Socket& socket_value() const { return std::get<1>(value_); }
    const ShortCode& code_value() const { return std::get<2>(value_); }
    const std::string& text_value() const { return std::get<3>(value_); }

    // Uuid: the device's serial number reads as that UUID. Text: the device's location is that
    // text, byte for byte. Socket and Code never match a USB device.
    bool matches(const UsbDevice& device) const;

    // The hyphenated lower-case UUID, a.b.c.d:port or [v6%scope]:port, the code, or the text.
    std::string display() const;

    bool operator==(const DeviceAddress&) const = default;

  private:
    template <typename T>
    explicit DeviceAddress(T value) : value_(std::move(value)) {}
    std::variant<client::Uuid, Socket, ShortCode, std::string> value_;
};

// The first 8 characters of the serial number's UUID ("4cb3a3e2"); none without one.
std::optional<std::string> short_id(const UsbDevice& device);
// The short id, or "Port {}" with the location.
std::string device_label(const UsbDevice& device);
// "{} (port {})" with the short id and the location, or "Port {}" with the location.
std::string device_location(const UsbDevice& device);

}  // namespace korvane::client
