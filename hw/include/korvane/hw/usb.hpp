#pragma once
// The USB layer: listing the devices plugged in (with their descriptor strings and raw
// configuration descriptors), hot-plug events, opening a device, claiming an interface, and
// buffered bulk endpoints that keep a number of transfers queued.
//
// Two backends implement it: libusb (one context and one event thread for all devices) and the
// simulated bus. `main` (or a test) makes the one it wants and hands it to whatever needs USB.
// Everything in this header above the backends (descriptor walks, the buffered readers and
// writers, their waits and cancellation) is the same code for both.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/core/runtime.hpp"
#include "korvane/hw/usb_device.hpp"

namespace korvane::simbus {
class Client;
}

namespace korvane::usb {

namespace detail {
class Handle;
struct InterfaceState;
class TransferQueue;
}  // namespace detail

// A stream of hot-plug events; the watch stops when this is released.
class Watch {
  public:
    Watch() = default;
    Watch(Watch&&) noexcept = default;
    Watch& operator=(Watch&&) noexcept = default;
    ~Watch();

    // The next event; none once the watch has ended.
    rt::Async<std::optional<HotplugEvent>> next();

    // For backends: the receiving end of the events and whatever keeps them coming.
    Watch(rt::Receiver<HotplugEvent> events, std::shared_ptr<void> source)
        : events_(std::move(events)), source_(std::move(source)) {}

  private:
    rt::Receiver<HotplugEvent> events_;
    std::shared_ptr<void> source_;
};

// ---------------------------------------------------------------------------------------------
// Buffered bulk endpoints

struct TransferOptions {
    // Bytes per transfer, enlarged to the next whole multiple of the endpoint's max packet size.
    std::size_t transfer_size = 5128;
    // Transfers in flight at most (IN: kept queued all the time).
    std::size_t transfers = 4;
};

// Reads a bulk IN endpoint through transfers it keeps queued: every transfer that comes back
// is handed out by the reads, and submitted again once it has been read whole.
class BulkReader {
  public:
    BulkReader(BulkReader&&) noexcept;
    BulkReader& operator=(BulkReader&&) noexcept;
    // Cancels whatever is still queued, without waiting. A read still in progress then ends
    // with the transfers' Cancelled error.
    ~BulkReader();

    std::uint8_t endpoint() const;
    std::size_t max_packet_size() const;
    std::size_t transfer_size() const;

    // Copies bytes of the next completed transfer into `buffer` and returns how many; a transfer
    // longer than the buffer is finished by the next reads; a zero-length transfer gives 0.
    rt::Async<std::expected<std::size_t, Error>> read(std::span<std::uint8_t> buffer);
    // The same, but gives TimedOut when no transfer came back within `limit` (the transfers
    // stay queued).
    rt::Async<std::expected<std::size_t, Error>> read_for(std::span<std::uint8_t> buffer,
                                                          rt::Duration limit);

    // Drops what was received and not read, cancels every queued transfer and then waits, up to
    // `limit` for each, until they have come back. Returns how many had not come back; the
    // reader submits nothing more. Blocks the calling thread.
    std::size_t cancel_and_drain(rt::Duration limit);
    // Transfers submitted and not yet come back.
    std::size_t outstanding() const;

  private:
    friend class Interface;
    struct State;
    explicit BulkReader(std::shared_ptr<State> state);
    // Shared with the reads in progress, which keep it until they end.
    std::shared_ptr<State> state_;
};

// Writes a bulk OUT endpoint: bytes are gathered into a buffer of the transfer size, which is
// submitted when it fills or when asked; at most `transfers` are in flight.
class BulkWriter {
  public:
    BulkWriter(BulkWriter&&) noexcept;
    BulkWriter& operator=(BulkWriter&&) noexcept;
    // Cancels whatever is in flight, without waiting. A write still in progress then ends with
    // the transfers' error.
    ~BulkWriter();

    std::uint8_t endpoint() const;
    std::size_t max_packet_size() const;
    std::size_t transfer_size() const;

    // Copies the bytes into the buffer, submitting it whenever it fills (waiting for a transfer
    // to come back while `transfers` are in flight). Fails with the error of a transfer that
    // failed before.
    rt::Async<std::expected<void, Error>> write(std::span<const std::uint8_t> bytes);
    // Submits the buffered bytes as one transfer now, then a zero-length packet when that
    // transfer's length is a whole multiple of the max packet size, or when nothing was buffered
    // (so that a transfer ended by a full buffer is terminated too).
    rt::Async<std::expected<void, Error>> submit_end();
    // Submits the buffered bytes, if any, and waits until every transfer submitted has come
    // back; the first failure among them.
    rt::Async<std::expected<void, Error>> flush();

    // For a release: submits the buffered bytes and waits until every transfer in flight has
    // come back, at most `limit` for each. False when one did not come back in time; a failed
    // transfer ends the wait (true).
    bool finish_blocking(rt::Duration limit);
    // Cancels what is in flight and waits for it as `BulkReader::cancel_and_drain` does.
    std::size_t cancel_and_drain(rt::Duration limit);
    std::size_t outstanding() const;

  private:
    friend class Interface;
    struct State;
    explicit BulkWriter(std::shared_ptr<State> state);
    // Shared with the writes in progress, which keep it until they end.
    std::shared_ptr<State> state_;
};

// A claimed interface. Copies share the claim; it is released with the last copy (and of the
// readers and writers made from it).
class Interface {
  public:
    Interface() = default;
    std::uint8_t number() const;
    std::string describe() const;

    // Opens one of the interface's endpoints. Refused (Invalid or NotFound) when the address
    // is not among the interface's endpoints, points the other way, or is not a bulk endpoint.
    std::expected<BulkReader, Error> bulk_in(std::uint8_t address, TransferOptions options = {});
    std::expected<BulkWriter, Error> bulk_out(std::uint8_t address, TransferOptions options = {});

  private:
    friend class Device;
    explicit Interface(std::shared_ptr<detail::InterfaceState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::InterfaceState> state_;
};

// An open device. Copies share the handle; it closes with the last copy and the last interface.
class Device {
  public:
    Device() = default;
    explicit Device(std::shared_ptr<detail::Handle> handle) : handle_(std::move(handle)) {}
    const DeviceInfo& info() const;
    std::string describe() const;

    rt::Async<std::expected<Interface, Error>> claim_interface(std::uint8_t number);

  private:
    std::shared_ptr<detail::Handle> handle_;
};

// ---------------------------------------------------------------------------------------------
// Backends

class Backend {
  public:
    virtual ~Backend() = default;
    virtual std::string_view name() const = 0;

    // Every device plugged in now, in the backend's order.
    virtual rt::Async<std::expected<std::vector<DeviceInfo>, Error>> list() = 0;
    // Starts a hot-plug watch.
    virtual std::expected<Watch, Error> watch() = 0;
    virtual rt::Async<std::expected<Device, Error>> open(const DeviceInfo& device) = 0;
};

struct LibusbOptions {
    // Hot-plug callbacks where libusb offers them; otherwise, or when this is off or the
    // registration fails, the watch compares the device list every `poll_interval`.
    bool hotplug = true;
    std::chrono::milliseconds poll_interval{1000};
    // The vendor the hot-plug registration asks for; -1 for any.
    int hotplug_vendor = -1;
};

std::shared_ptr<Backend> make_libusb_backend(LibusbOptions options = {});
std::shared_ptr<Backend> make_sim_backend(std::shared_ptr<simbus::Client> client);

}  // namespace korvane::usb
