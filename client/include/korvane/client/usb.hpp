#pragma once
// The USB side of the device link: the Korvanes plugged in, their arrival and departure, the
// vendor interface that carries the frame protocol, and the reader and writer that a Transport
// runs over that interface's bulk endpoints.
//
// Every operation works on the USB backend its caller hands it; the devices it lists remember
// the backend that lists them, so that they open through it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvane/client/transport.hpp"
#include "korvane/client/usb_device.hpp"
#include "korvane/client/uuid.hpp"
#include "korvane/hw/usb.hpp"

namespace korvane::client {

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

// The Korvanes plugged in now, in the USB layer's order.
rt::Async<std::expected<std::vector<UsbDevice>, UsbError>> list_devices(
    std::shared_ptr<usb::Backend> backend);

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

std::expected<DeviceWatch, UsbError> watch_devices(std::shared_ptr<usb::Backend> backend);

// Whether the interface descriptor has the wanted class, subclass and protocol.
bool interface_matches(const usb::InterfaceDescriptor& descriptor, std::uint8_t class_code,
                       std::uint8_t subclass, std::uint8_t protocol);
// The first matching interface descriptor of the configurations, in descriptor order and
// alternate settings included, with the endpoint descriptors that follow it.
std::optional<usb::InterfaceDescriptor> find_interface(
    const std::vector<std::vector<std::uint8_t>>& configurations, std::uint8_t class_code,
    std::uint8_t subclass, std::uint8_t protocol);

// Reads the bulk IN endpoint of the claimed interface. Releasing it cancels every transfer and
// waits for them, up to kTransferReleaseWait each (this blocks the releasing thread; a Transport
// releases it on the runtime's blocking pool).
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
// kTransferReleaseWait each (this blocks the releasing thread; a Transport releases it on the
// runtime's blocking pool).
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
