#pragma once
// A plugged Korvane as the device link describes it, its hot-plug events and the errors of
// finding one: plain records, apart from the USB side of the link, so that code which only keeps
// or shows them need not see the runtime.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "korvane/client/uuid.hpp"
#include "korvane/hw/usb_device.hpp"

namespace korvane::usb {
class Backend;
}

namespace korvane::client {

inline constexpr std::uint16_t kKorvaneVendorId = 0x303A;
inline constexpr std::uint16_t kKorvaneProductId = 0x834E;

// The application interface: vendor-specific class, subclass 0, protocol 0.
inline constexpr std::uint8_t kApplicationClass = 0xFF;
inline constexpr std::uint8_t kApplicationSubclass = 0x00;
inline constexpr std::uint8_t kApplicationProtocol = 0x00;

// One plugged USB device as the USB layer describes it.
struct UsbDevice {
    usb::DeviceInfo info;
    // The backend that listed it, through which it opens.
    std::shared_ptr<usb::Backend> backend;

    // "1-3.2": the bus id, a hyphen, the port chain joined by full stops.
    std::string location() const { return info.location(); }
    // "{uuid} on port {location}" when the serial number reads as a UUID, else "port {location}".
    std::string display() const;
    // "UsbDevice { info: ... }" with the USB layer's description inside.
    std::string debug() const;

    bool operator==(const UsbDevice& other) const { return info == other.info; }
};

// The serial number read as a UUID; none when there is none or it is not a UUID.
std::optional<Uuid> serial_uuid(const UsbDevice& device);

class UsbError {
  public:
    enum class Kind { Usb, NoInterface };

    static UsbError usb(usb::Error error) { return UsbError(std::move(error)); }
    static UsbError no_interface(UsbDevice device) { return UsbError(std::move(device)); }

    Kind kind() const { return value_.index() == 0 ? Kind::Usb : Kind::NoInterface; }
    const usb::Error& usb_error() const { return std::get<0>(value_); }
    const UsbDevice& device() const { return std::get<1>(value_); }

    // Usb: the USB layer's own text. NoInterface: "{} has no application interface".
    std::string text() const;
    // "Usb(...)" or "NoInterface(UsbDevice { ... })".
    std::string debug() const;

  private:
    explicit UsbError(usb::Error e) : value_(std::move(e)) {}
    explicit UsbError(UsbDevice d) : value_(std::move(d)) {}
    std::variant<usb::Error, UsbDevice> value_;
};

// A hot-plug event of the watch: a Korvane arrived, or some device left.
struct UsbPlugEvent {
    enum class Kind { Plugged, Unplugged };
    Kind kind = Kind::Plugged;
    UsbDevice device;        // Plugged
    usb::DeviceId left = 0;  // Unplugged: the identifier of the device that left
};

// Vendor 0x303A and product 0x834E.
bool usb_device_filter(const usb::DeviceInfo& device);

}  // namespace korvane::client
