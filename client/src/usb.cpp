// The USB side of the device link: listing and watching Korvanes, finding the application
// interface, opening and claiming it, throwing away stale input, and the reader and writer a
// Transport runs over its bulk endpoints.

#include "korvane/client/usb.hpp"

#include <fmt/format.h>

#include <array>

#include "korvane/client/errors.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::client {

namespace {

constexpr std::string_view kTarget = log::targets::kClientTransportUsb;

// "Found Usb device" leaves the strings a device does not have out of the event.
void log_found(const usb::DeviceInfo& info) {
    // Checked first so that no fields are built when the event would not be logged.
    if (!log::enabled(log::Level::Info, kTarget)) return;
    log::Fields fields{{"bus_id", info.bus_id}};
    if (info.serial_number) fields.emplace_back("serial_number", *info.serial_number);
    if (info.product) fields.emplace_back("product_string", *info.product);
    if (info.manufacturer) fields.emplace_back("manufacturer_string", *info.manufacturer);
    log::detail::emit(log::Level::Info, kTarget, "Found Usb device", fields,
                      std::source_location::current());
}

// Reads and throws away what the device sent before the open, until a read waits
// kFlushReadTimeout in vain or fails, or the flush has gone on too long. Only the amount is
// logged, never the bytes: what is left over from an earlier link may be a reply that carries
// the Wi-Fi passwords, and logs leave the machine.
rt::Async<void> flush_input(usb::BulkReader& reader) {
    auto started = std::chrono::steady_clock::now();
    std::size_t discarded = 0;
    for (;;) {
        KLOG_DEBUG(kTarget, "Flush iteration...");
        std::array<std::uint8_t, kFlushBufferSize> buffer{};
        // A fresh wait starts with each read, so a device that sends small pieces often enough
        // never lets it time out. The byte and time limits below exist for that case.
        auto read = co_await reader.read_for(buffer, kFlushReadTimeout);
        if (read) {
            KLOG_DEBUG(kTarget, "Flush iteration completed!...", {"n", *read});
            discarded += *read;
            // Both limits are tested only after a successful read, so the flush can overshoot: by
            // less than one buffer in bytes, and by up to about one read time-out in time. A read
            // of zero bytes counts as success and adds nothing, which leaves the time limit to end
            // a run of them.
            if (discarded >= kFlushByteLimit ||
                std::chrono::steady_clock::now() - started >= kFlushTimeLimit) {
                KLOG_WARN(kTarget, "Stopped flushing: the device kept sending",
                          {"discarded", discarded});
                co_return;
            }
            continue;
        }
        if (read.error().kind == usb::Error::Kind::TimedOut) {
            KLOG_DEBUG(kTarget, "Timeout waiting for completion",
                       {"e", duration_text(kFlushReadTimeout)});
        } else {
            KLOG_DEBUG(kTarget, "Error waiting for completion", {"e", read.error().text()});
        }
        // A time-out means the input has gone quiet, the normal end. Other errors end the flush
        // the same way and are not passed on, so opening continues and the caller can't tell the
        // two apart.
        co_return;
    }
}

}  // namespace

std::optional<Uuid> serial_uuid(const UsbDevice& device) {
    // A missing serial number and one that isn't a UUID both give nullopt, and display() then
    // falls back to the port alone.
    if (!device.info.serial_number) return std::nullopt;
    return Uuid::parse(*device.info.serial_number);
}

std::string UsbDevice::display() const {
    if (auto uuid = serial_uuid(*this)) return fmt::format("{} on port {}", *uuid, location());
    return fmt::format("port {}", location());
}

std::string UsbDevice::debug() const {
    return fmt::format("UsbDevice {{ info: {} }}", info.describe());
}

std::string UsbError::text() const {
    // The kind decides which accessor applies: usb_error() for Usb, device() for the missing
    // interface. Test it before calling either.
    if (kind() == Kind::Usb) return usb_error().text();
    return fmt::format("{} has no application interface", device().display());
}

std::string UsbError::debug() const {
    if (kind() == Kind::Usb) return fmt::format("Usb({})", usb_error().text());
    return fmt::format("NoInterface({})", device().debug());
}

bool usb_device_filter(const usb::DeviceInfo& device) {
    return device.vendor_id == kKorvaneVendorId && device.product_id == kKorvaneProductId;
}

rt::Async<std::expected<std::vector<UsbDevice>, UsbError>> list_devices(
    std::shared_ptr<usb::Backend> backend) {
    auto listed = co_await backend->list();
    if (!listed) {
        KLOG_ERROR(kTarget, "Failed to list devices", {"e", listed.error().text()});
        co_return std::unexpected(UsbError::usb(std::move(listed.error())));
    }
    std::vector<UsbDevice> out;
    for (auto& info : *listed) {
        // Every listed device is traced before the filter, so the log also shows those left out.
        // The trace has to precede the move of info in the next statement.
        KLOG_TRACE(kTarget, fmt::format("USB Port Found: {}", info.describe()));
        // Each device carries a share of the backend, because open_usb_device opens it through
        // that pointer and not through a separate argument.
        if (usb_device_filter(info)) out.push_back(UsbDevice{std::move(info), backend});
    }
    co_return out;
}

// Waits for the next event worth reporting and loops over arrivals of other hardware, so one call
// may consume several hotplug events. An empty result means the underlying watch has ended.
rt::Async<std::optional<UsbPlugEvent>> DeviceWatch::next() {
    for (;;) {
        auto event = co_await watch_.next();
        if (!event) co_return std::nullopt;
        UsbPlugEvent out;
        // Departures are passed on by id without the vendor and product filter. A caller may
        // therefore get Unplugged for a device it was never told about, and should ignore ids it
        // doesn't know.
        if (event->kind == usb::HotplugEvent::Kind::Left) {
            out.kind = UsbPlugEvent::Kind::Unplugged;
            out.left = event->id;
            co_return out;
        }
        if (!usb_device_filter(event->device)) continue;
        out.kind = UsbPlugEvent::Kind::Plugged;
        out.device = UsbDevice{std::move(event->device), backend_};
        co_return out;
    }
}

std::expected<DeviceWatch, UsbError> watch_devices(std::shared_ptr<usb::Backend> backend) {
    auto watch = backend->watch();
    if (!watch) return std::unexpected(UsbError::usb(std::move(watch.error())));
    return DeviceWatch(std::move(*watch), std::move(backend));
}

bool interface_matches(const usb::InterfaceDescriptor& d, std::uint8_t class_code,
                       std::uint8_t subclass, std::uint8_t protocol) {
    return d.class_code == class_code && d.subclass == subclass && d.protocol == protocol;
}

std::optional<usb::InterfaceDescriptor> find_interface(
    const std::vector<std::vector<std::uint8_t>>& configurations, std::uint8_t class_code,
    std::uint8_t subclass, std::uint8_t protocol) {
    // Configurations are searched in the order given and the first interface whose three codes all
    // match wins, so a later duplicate is never reached.
    for (const auto& config : configurations) {
        for (auto& d : usb::interfaces(config)) {
            if (interface_matches(d, class_code, subclass, protocol)) return std::move(d);
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Reader and writer

UsbReader::~UsbReader() {
    KLOG_DEBUG(kTarget, "Dropping UsbReader, cancelling pending reads");
    std::optional<usb::BulkReader> reader = std::move(reader_);
    // Moving from an optional leaves it engaged with a moved-from value, so it is reset
    // explicitly. The local then owns the reader until the drain below is done.
    reader_.reset();
    // Nothing is held when the member was already empty, so there are no transfers to wait for.
    if (!reader) return;
    // This blocks the calling thread while cancelled transfers come back, which is why the
    // transport's loops release their reader on the blocking pool.
    std::size_t pending = reader->cancel_and_drain(kTransferReleaseWait);
    if (pending > 0) {
        KLOG_ERROR(kTarget, "Cancelled USB transfers didn't come back", {"pending", pending});
    }
}

rt::Async<std::expected<Bytes, IoError>> UsbReader::read() {
    Bytes buffer(kUsbTransferSize, 0);
    auto n = co_await reader_->read(buffer);
    if (!n) co_return std::unexpected(IoError{n.error().text()});
    // The buffer starts at the full transfer size and is cut to what arrived: a 12-byte read
    // returns 12 bytes, without the zero padding. A read of zero bytes gives an empty result, not
    // an error.
    buffer.resize(*n);
    co_return buffer;
}

UsbWriter::~UsbWriter() {
    KLOG_DEBUG(kTarget, "Dropping UsbWriter, flushing pending writes");
    std::optional<usb::BulkWriter> writer = std::move(writer_);
    writer_.reset();
    if (!writer) return;
    // The writer has no write time-out of its own; a transfer the device never takes would hold
    // this release for ever, so each gets the same limit as a cancelled one.
    if (!writer->finish_blocking(kTransferReleaseWait)) {
        KLOG_WARN(kTarget, "USB writes didn't complete, cancelling them",
                  {"pending", writer->outstanding()});
    }
    std::size_t pending = writer->cancel_and_drain(kTransferReleaseWait);
    if (pending > 0) {
        KLOG_ERROR(kTarget, "Cancelled USB transfers didn't come back", {"pending", pending});
    }
}

rt::Async<std::expected<void, IoError>> UsbWriter::write(Bytes bytes) {
    // An empty buffer is a request to flush. The write loop passes one when flush_transport queues
    // its marker, and acknowledges the marker only after this returns success, so the flush has to
    // be awaited here.
    if (bytes.empty()) {
        auto flushed = co_await writer_->flush();
        if (!flushed) co_return std::unexpected(IoError{flushed.error().text()});
        co_return std::expected<void, IoError>{};
    }
    // The bytes are a by-value parameter and live in the coroutine frame, so they stay valid while
    // the write is suspended.
    auto writing = writer_->write(bytes);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(IoError{written.error().text()});
    // Every non-empty write is closed with submit_end, so a frame isn't left waiting for later
    // data to fill a transfer. Success here doesn't mean the device has taken the bytes; that is
    // what the flush path waits for.
    auto submitted = co_await writer_->submit_end();
    if (!submitted) co_return std::unexpected(IoError{submitted.error().text()});
    co_return std::expected<void, IoError>{};
}

// ---------------------------------------------------------------------------------------------
// Opening

rt::Async<std::expected<UsbLink, UsbError>> open_usb_device(const UsbDevice& device,
                                                            std::uint8_t class_code,
                                                            std::uint8_t subclass,
                                                            std::uint8_t protocol) {
    // The copy outlives the suspensions below, where the caller's reference might not.
    UsbDevice chosen = device;
    log_found(chosen.info);
    auto opened = co_await chosen.backend->open(chosen.info);
    if (!opened) co_return std::unexpected(UsbError::usb(std::move(opened.error())));
    KLOG_DEBUG(kTarget, "USB device opened", {"device", opened->describe()});

    auto iface = find_interface(chosen.info.configurations, class_code, subclass, protocol);
    // Two endpoints are needed because both are indexed next; fewer is reported just like a
    // missing interface.
    if (!iface || iface->endpoints.size() < 2)
        co_return std::unexpected(UsbError::no_interface(chosen));
    // Endpoints are taken by position, out first and in second. An interface listing 0x01 then
    // 0x81 gives ep_out 0x1 and ep_in 0x81.
    std::uint8_t ep_out = iface->endpoints[0].address;
    std::uint8_t ep_in = iface->endpoints[1].address;
    KLOG_DEBUG(kTarget, fmt::format("ep_out: 0x{:x}, ep_in: 0x{:x}", ep_out, ep_in));

    auto claimed = co_await opened->claim_interface(iface->number);
    if (!claimed) co_return std::unexpected(UsbError::usb(std::move(claimed.error())));
    KLOG_DEBUG(kTarget, "USB device claimed", {"interface", claimed->describe()});

    usb::TransferOptions options{.transfer_size = kUsbTransferSize,
                                 .transfers = kUsbTransfersInFlight};
    auto writer = claimed->bulk_out(ep_out, options);
    if (!writer) co_return std::unexpected(UsbError::usb(std::move(writer.error())));
    auto reader = claimed->bulk_in(ep_in, options);
    if (!reader) co_return std::unexpected(UsbError::usb(std::move(reader.error())));

    KLOG_DEBUG(kTarget, "USB device flushing");
    // The flush must finish before the reader is handed over. Replies are matched to requests by a
    // one-byte id alone, so a stale frame read later could be delivered to a new request that has
    // the same id.
    co_await flush_input(*reader);
    KLOG_DEBUG(kTarget, "USB device flushed");

    UsbLink link;
    link.reader = std::make_unique<UsbReader>(std::move(*reader));
    link.writer = std::make_unique<UsbWriter>(std::move(*writer));
    co_return link;
}

rt::Async<std::expected<Transport, UsbError>> open_usb_transport(const UsbDevice& device) {
    auto link = co_await open_usb_device(device, kApplicationClass, kApplicationSubclass,
                                         kApplicationProtocol);
    if (!link) co_return std::unexpected(std::move(link.error()));
    // The read and write loops are spawned on the runtime this coroutine is running on. The
    // pointer is dereferenced unchecked, so the call has to be awaited inside a runtime.
    rt::Runtime* runtime = rt::current_runtime();
    co_return start_transport(*runtime, std::move(link->reader), std::move(link->writer));
}

}  // namespace korvane::client
