#pragma once
// The USB side of the device link: the Korvanes plugged in, their arrival and departure, the
// vendor interface that carries the frame protocol, and the reader and writer that a Transport
// runs over that interface's bulk endpoints.
//
// Every operation works on a USB backend (usb::system() unless a caller passes another); the
// devices it lists remember the backend that lists them, so that they open through it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvane/client/transport.hpp"
#include "korvane/client/uuid.hpp"
#include "korvane/hw/usb.hpp"

namespace korvane::client {

inline constexpr std::uint16_t kKorvaneVendorId = 0x303A;
inline constexpr std::uint16_t kKorvaneProductId = 0x834E;

// The application interface: vendor-specific class, subclass 0, protocol 0.
inline constexpr std::uint8_t kApplicationClass = 0xFF;
inline constexpr std::uint8_t kApplicationSubclass = 0x00;
inline constexpr std::uint8_t kApplicationProtocol = 0x00;

// Bytes per transfer (enlarged by the USB layer to whole packets) and transfers in flight, both
// directions. One transfer holds the largest frame.
inline constexpr std::size_t kUsbTransferSize = 5128;
inline constexpr std::size_t kUsbTransfersInFlight = 4;

// Input waiting after the claim is read in reads of this size until a read waits this long
// without data...
inline constexpr std::size_t kFlushBufferSize = 1024;
inline constexpr rt::Duration kFlushReadTimeout = std::chrono::milliseconds(100);
// ...or until this much was thrown away or this long has passed, so that a device that never
// stops sending cannot keep the open in the flush.
inline constexpr std::size_t kFlushByteLimit = 64 * 1024;
inline constexpr rt::Duration kFlushTimeLimit = std::chrono::seconds(2);

// How long the release of a reader or writer waits for each transfer still out.
inline constexpr rt::Duration kTransferReleaseWait = std::chrono::seconds(1);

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

// The Korvanes plugged in now, in the USB layer's order.
rt::Async<std::expected<std::vector<UsbDevice>, UsbError>> list_devices(
    std::shared_ptr<usb::Backend> backend = usb::system());

// The hot-plug stream, filtered: arrivals of Korvanes only, departures of every device (whose
// ids can no longer be read). It ends when the USB layer's watch ends.
class DeviceWatch {
  public:
    explicit DeviceWatch(usb::Watch watch, std::shared_ptr<usb::Backend> backend)
        : watch_(std::move(watch)), backend_(std::move(backend)) {}
    rt::Async<std::optional<UsbPlugEvent>> next();

  private:
    usb::Watch watch_;
    std::shared_ptr<usb::Backend> backend_;
};

std::expected<DeviceWatch, UsbError> watch_devices(
    std::shared_ptr<usb::Backend> backend = usb::system());

// Whether the interface descriptor has the wanted class, subclass and protocol.
bool interface_matches(const usb::InterfaceDescriptor& descriptor, std::uint8_t class_code,
                       std::uint8_t subclass, std::uint8_t protocol);
// The first matching interface descriptor of the configurations, in descriptor order and
// alternate settings included, with the endpoint descriptors that follow it.
std::optional<usb::InterfaceDescriptor> find_interface(
    const std::vector<std::vector<std::uint8_t>>& configurations, std::uint8_t class_code,
    std::uint8_t subclass, std::uint8_t protocol);

// Reads the bulk IN endpoint of the claimed interface. Releasing it cancels every transfer and
// waits for them, up to kTransferReleaseWait each (this blocks the releasing thread).
class UsbReader final : public TransportReader {
  public:
    explicit UsbReader(usb::BulkReader reader) : reader_(std::move(reader)) {}
    ~UsbReader() override;
    // The bytes of the next received transfer, at most kUsbTransferSize of them.
    rt::Async<std::expected<Bytes, IoError>> read() override;

  private:
    std::optional<usb::BulkReader> reader_;
};

// Writes the bulk OUT endpoint of the claimed interface: each frame is one transfer, followed by
// a zero-length packet when its length is a whole multiple of the endpoint's packet size.
// Releasing it lets the transfers in flight finish and cancels those that do not within
// kTransferReleaseWait each (this blocks the releasing thread).
class UsbWriter final : public TransportWriter {
  public:
    explicit UsbWriter(usb::BulkWriter writer) : writer_(std::move(writer)) {}
    ~UsbWriter() override;
    // Returns once the frame's transfer is submitted; an empty list waits until every transfer
    // submitted so far has completed.
    rt::Async<std::expected<void, IoError>> write(Bytes bytes) override;

  private:
    std::optional<usb::BulkWriter> writer_;
};

struct UsbLink {
    std::unique_ptr<UsbReader> reader;
    std::unique_ptr<UsbWriter> writer;
};

// Opens the device, claims the interface of the given class triple, opens its two endpoints
// (the first endpoint descriptor as OUT, the second as IN) and throws away the input waiting.
// The interface stays claimed until both halves are released.
rt::Async<std::expected<UsbLink, UsbError>> open_usb_device(const UsbDevice& device,
                                                            std::uint8_t class_code,
                                                            std::uint8_t subclass,
                                                            std::uint8_t protocol);

// open_usb_device with the application interface, then a Transport on the pair. Runs in a task
// of the runtime that the Transport's loops then run on.
rt::Async<std::expected<Transport, UsbError>> open_usb_transport(const UsbDevice& device);

}  // namespace korvane::client
