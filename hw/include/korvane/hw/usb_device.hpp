#pragma once
// The records of the USB layer that callers keep and show: its error, the descriptor walks over
// the bytes a device reports, a plugged device's description and its hot-plug events. Apart from
// the layer itself, so that code which only carries or shows these need not see the runtime.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::usb {

// ---------------------------------------------------------------------------------------------
// Errors

struct Error {
    enum class Kind : std::uint8_t {
        Io,            // anything not named below
        Disconnected,  // the device is gone
        Cancelled,     // the transfer was cancelled
        TimedOut,      // a wait with a time limit ran out
        NotFound,      // no such device, interface or endpoint
        Busy,          // claimed elsewhere
        Access,        // not permitted
        Invalid,       // refused as not applicable (wrong direction or transfer type, ...)
        Unsupported,   // the platform cannot do it
        Stall,         // the endpoint halted
        Overflow,      // the device sent more than was asked for
    };
    Kind kind = Kind::Io;
    std::string message;  // the layer's own text

    const std::string& text() const { return message; }
    bool operator==(const Error&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Descriptors: plain walks over the bytes a device reports.

inline constexpr std::uint8_t kDescriptorConfiguration = 2;
inline constexpr std::uint8_t kDescriptorInterface = 4;
inline constexpr std::uint8_t kDescriptorEndpoint = 5;

enum class TransferType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointDescriptor {
    std::uint8_t address = 0;     // bEndpointAddress; bit 7 set for IN
    std::uint8_t attributes = 0;  // bmAttributes
    std::uint16_t max_packet_size = 0;

    bool is_in() const { return (address & 0x80) != 0; }
    TransferType transfer_type() const { return static_cast<TransferType>(attributes & 0x03); }
    bool operator==(const EndpointDescriptor&) const = default;
};

struct InterfaceDescriptor {
    std::uint8_t number = 0;  // bInterfaceNumber
    std::uint8_t alternate = 0;
    std::uint8_t class_code = 0;
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;
    // The endpoint descriptors that follow this one, up to the next interface descriptor.
    std::vector<EndpointDescriptor> endpoints;
    bool operator==(const InterfaceDescriptor&) const = default;
};

// The descriptors of one configuration descriptor set, in order, each as its bLength bytes. The
// walk stops at a length under 2 or one that runs past the end.
std::vector<std::span<const std::uint8_t>> descriptors(std::span<const std::uint8_t> config);

// The interface descriptors (type 4, at least 9 bytes) of one configuration, alternate settings
// included, in the order they appear, each with its endpoint descriptors (type 5, at least 7
// bytes).
std::vector<InterfaceDescriptor> interfaces(std::span<const std::uint8_t> config);

// Cuts a concatenation of whole configuration descriptor sets apart by their wTotalLength;
// none when one is cut short or is not a configuration descriptor.
std::optional<std::vector<std::vector<std::uint8_t>>> split_configurations(
    std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// Devices

// The backend's identifier of a plugged device; it also names the device in an unplug event and
// is not reused while the backend lives.
using DeviceId = std::uint64_t;

struct DeviceInfo {
    DeviceId id = 0;
    std::string bus_id;               // the bus (root hub), as text
    std::vector<std::uint8_t> ports;  // hub ports from the root
    std::uint8_t address = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t bcd_device = 0;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial_number;
    // The configuration descriptor sets, each whole, in configuration order.
    std::vector<std::vector<std::uint8_t>> configurations;

    // "<bus>-<port>.<port>...", for example 1-3.2.
    std::string location() const;
    // A multi-line description for logs.
    std::string describe() const;
    bool operator==(const DeviceInfo&) const = default;
};

// The endpoint descriptor with this address among the alternate settings of interface `number`,
// looked for in every configuration; none when there is none.
std::optional<EndpointDescriptor> find_endpoint(const DeviceInfo& device, std::uint8_t number,
                                                std::uint8_t address);

struct HotplugEvent {
    enum class Kind : std::uint8_t { Arrived, Left };
    Kind kind = Kind::Arrived;
    DeviceId id = 0;
    DeviceInfo device;  // for Arrived; for Left only `id` is known
};

}  // namespace korvane::usb
