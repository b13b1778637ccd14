// The open sequence of a device and the four System requests it sends, strictly one after
// another: GetVersions, GetEndpoints, GetBootImages and, only when the device booted through a
// bootloader other than this build's, GetSystemInfo.

#include "korvane/client/device.hpp"

#include <algorithm>

#include "korvane/client/bootloader_image.hpp"
#include "korvane/client/protocol.hpp"
#include "korvane/client/system.hpp"
#include "korvane/core/bytes.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::client {

namespace {

constexpr std::string_view kSystemTarget = log::targets::kClientProtocolSystem;

constexpr std::size_t kVersionsBody = 10;
constexpr std::size_t kLayoutEntry = 6;
constexpr std::size_t kBootImagesBody = 64;
constexpr std::size_t kSystemInfoBody = 58;

RequestError invalid_frame() {
    return RequestError(ProtocolError::invalid_frame());
}

// A System request without arguments.
rt::Async<std::expected<Bytes, RequestError>> ask(Transport& transport, SystemCommand command,
                                                  std::optional<std::uint32_t> layout_hash) {
    PayloadSlices none;
    co_return co_await system_request(transport, command, layout_hash, none);
}

// The request's result; none once `stop` is cancelled first (the request is then cancelled).
template <typename T>
rt::Async<std::optional<T>> unless_stopped(const std::optional<rt::CancellationToken>& stop,
                                           rt::Async<T> request) {
    if (!stop) co_return co_await std::move(request);
    auto first = co_await rt::first_of(std::move(request), stop->cancelled(), rt::Order::InOrder);
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

}  // namespace

rt::Async<std::expected<Versions, RequestError>> get_versions(Transport& transport) {
    auto body = co_await ask(transport, SystemCommand::GetVersions, std::nullopt);
    std::expected<Versions, RequestError> out = std::unexpected(invalid_frame());
    if (!body) {
        out = std::unexpected(std::move(body.error()));
    } else if (body->size() >= kVersionsBody) {
        Versions v;
        v.version = FirmwareVersion::from_bytes(std::span<const std::uint8_t, 8>(body->data(), 8));
        v.protocol_version = bytes::le16_at(*body, 8);
        v.extra.assign(body->begin() + kVersionsBody, body->end());
        out = std::move(v);
    }
    if (!out) KLOG_ERROR(kSystemTarget, "get_versions", {"e", out.error().debug()});
    co_return out;
}

rt::Async<std::expected<std::vector<LayoutEntry>, RequestError>> get_endpoints(
    Transport& transport) {
    auto body = co_await ask(transport, SystemCommand::GetEndpoints, std::nullopt);
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (body->empty() || body->size() % kLayoutEntry != 0)
        co_return std::unexpected(invalid_frame());
    std::vector<LayoutEntry> entries;
    for (std::size_t at = 0; at < body->size(); at += kLayoutEntry) {
        entries.emplace_back(bytes::le16_at(*body, at), bytes::le32_at(*body, at + 2));
    }
    co_return entries;
}

rt::Async<std::expected<BootImages, RequestError>> get_boot_images(Transport& transport) {
    auto body = co_await ask(transport, SystemCommand::GetBootImages, kGetBootImagesLayout);
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (body->size() < kBootImagesBody) co_return std::unexpected(invalid_frame());
    BootImages b;
    std::copy_n(body->begin(), 32, b.boot_digest.begin());
    std::copy_n(body->begin() + 32, 32, b.other.begin());
    co_return b;
}

rt::Async<std::expected<SystemInfo, RequestError>> get_system_info(Transport& transport) {
    auto body = co_await ask(transport, SystemCommand::GetSystemInfo, std::nullopt);
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (body->size() < kSystemInfoBody) co_return std::unexpected(invalid_frame());
    SystemInfo s;
    std::copy_n(body->begin(), 6, s.mac.bytes.begin());
    std::copy_n(body->begin() + 6, 52, s.other.begin());
    co_return s;
}

std::uint8_t hardware_revision(std::uint16_t bcd_device) {
    auto high = static_cast<std::uint8_t>(bcd_device >> 8);
    auto revision = static_cast<std::uint8_t>((high >> 4) * 10 + (high & 0x0F));
    return revision <= 1 ? 1 : revision;
}

BootloaderDigest bootloader_digest() {
    if (const auto* image = bootloader::bootloader_image()) return image->digest;
    return std::nullopt;  // this build carries no bootloader image
}

namespace {

// "Failed to read the device's {what}: {error}".
OpenError failed_read(std::string_view what, const RequestError& error) {
    return OpenError{fmt::format("Failed to read the device's {}: {}", what, error.text())};
}

// What opening reads of a device once its link runs: its versions and request layouts (a failure
// of either fails the open), the bootloader it booted through and, when that is not this build's,
// the board's MAC. Ends with kOpenStopped once `options.stop` is cancelled.
struct DeviceReadout {
    DeviceFirmware firmware;
    std::optional<MacAddress> bootloader_mac;
    std::optional<std::string> boot_images_error;
};

rt::Async<std::expected<DeviceReadout, OpenError>> read_device(Transport& transport,
                                                              const OpenOptions& options) {
    const std::optional<rt::CancellationToken>& stop = options.stop;
    const std::unexpected<OpenError> stopped(OpenError{std::string(kOpenStopped)});
    if (stop && stop->is_cancelled()) co_return stopped;

    auto versions = co_await unless_stopped(stop, get_versions(transport));
    if (!versions) co_return stopped;
    if (!*versions) co_return std::unexpected(failed_read("versions", versions->error()));

    auto layouts = co_await unless_stopped(stop, get_endpoints(transport));
    if (!layouts) co_return stopped;
    if (*layouts) {
        RequestLayouts table;
        for (const auto& [key, hash] : **layouts) table[key] = hash;
        transport.request_layouts = std::move(table);
    } else if (layouts->error().is_error_code() &&
               layouts->error().code() == DeviceErrorCode::Unsupported) {
        transport.request_layouts.reset();
    } else {
        co_return std::unexpected(failed_read("request layouts", layouts->error()));
    }

    DeviceReadout readout;
    readout.firmware.version = (*versions)->version.text();
    readout.firmware.protocol_version = (*versions)->protocol_version;
    auto boot = co_await unless_stopped(stop, get_boot_images(transport));
    if (!boot) co_return stopped;
    if (!*boot) {
        readout.boot_images_error = boot->error().text();
    } else if (options.bootloader && (*boot)->boot_digest != *options.bootloader) {
        auto info = co_await unless_stopped(stop, get_system_info(transport));
        if (!info) co_return stopped;
        if (*info) readout.bootloader_mac = (*info)->mac;
    }
    co_return readout;
}

}  // namespace

rt::Async<std::expected<OpenOutcome, OpenError>> open_device(std::optional<DeviceAddress> address,
                                                             bool exact, OpenOptions options) {
    auto listed = co_await list_devices(options.backend);
    if (!listed) co_return std::unexpected(OpenError{listed.error().text()});
    std::vector<UsbDevice> devices = std::move(*listed);

    // Choose: the first device the address names; else, unless only that one may do, the only
    // device there is.
    std::optional<UsbDevice> chosen;
    if (address) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const UsbDevice& d) { return address->matches(d); });
        if (it != devices.end()) {
            chosen = std::move(*it);
            devices.erase(it);
        }
    }
    if (!chosen) {
        if (exact || devices.empty()) co_return OpenOutcome(NotFound{});
        if (devices.size() > 1) {
            Choose choose{std::move(devices)};
            co_return OpenOutcome(std::move(choose));
        }
        chosen = std::move(devices.front());
    }

    auto opening = open_usb_transport(*chosen);
    auto opened = co_await std::move(opening);
    if (!opened) {
        if (opened.error().kind() == UsbError::Kind::NoInterface) co_return OpenOutcome(NotFound{});
        co_return std::unexpected(OpenError{opened.error().text()});
    }
    Transport transport = std::move(*opened);
    auto reading = read_device(transport, options);
    auto read = co_await std::move(reading);
    if (!read) {
        // A failed or stopped open lets the device go before it ends.
        co_await shutdown_transport(transport);
        co_return std::unexpected(std::move(read.error()));
    }
    OpenedDevice device{std::move(*chosen), std::move(read->firmware), std::move(transport),
                        std::move(read->bootloader_mac), std::move(read->boot_images_error)};
    device.firmware.hardware_revision = hardware_revision(device.device.info.bcd_device);
    co_return OpenOutcome(std::move(device));
}

rt::Async<std::expected<std::vector<UsbDevice>, OpenError>> scan_devices(
    std::shared_ptr<usb::Backend> backend) {
    auto listed = co_await list_devices(std::move(backend));
    if (!listed) co_return std::unexpected(OpenError{listed.error().text()});
    co_return std::move(*listed);
}

}  // namespace korvane::client
