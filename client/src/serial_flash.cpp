/*
 * Finds a device's boot port among the machine's serial ports and writes firmware segments to it
 * through the ROM flasher. A device is known by the MAC address in its USB serial number, which is
 * turned into a port name, and flashing then works from that name. The flashing call lists the
 * ports again, opens the named one, connects, writes the segments in order and resets the chip
 * last. Each step returns early on failure, so a later step can rely on the earlier ones.
 */
#include "korvane/client/serial_flash.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korvane::client {

void FlashProgress::init(std::uint32_t, std::uint64_t total_blocks) {
    // The total is kept because update() receives only the blocks written so far; init must
    // therefore come first.
    total_ = total_blocks;
    sender_.send_now(BootloaderStep::writing(0, total_));
}

void FlashProgress::update(std::uint64_t blocks_written) {
    sender_.send_now(BootloaderStep::writing(blocks_written, total_));
}

// ---------------------------------------------------------------------------------------------

std::vector<BootPort> boot_ports(std::span<const serial::PortInfo> ports) {
    std::vector<BootPort> found;
    for (const auto& p : ports) {
        // The is_usb() test comes first so that vendor and product are dereferenced only for USB
        // ports.
        if (!p.is_usb() || *p.vendor != kBootPortVendor || *p.product != kBootPortProduct) continue;
        if (!p.serial_number) continue;
        auto mac = MacAddress::parse(*p.serial_number);
        // A serial number that is missing or doesn't parse as a MAC address drops the port without
        // an error.
        if (!mac) continue;
        auto same = std::find_if(found.begin(), found.end(),
                                 [&](const BootPort& b) { return b.mac == *mac; });
        if (same == found.end()) {
            found.push_back(BootPort{*mac, p.name});
        } else if (same->port_name.size() >= 9 && same->port_name.starts_with("/dev/tty.")) {
            // On macOS a port shows as /dev/tty.* and /dev/cu.*; the call-out one is
            // opened.
            same->port_name = p.name;
        }
    }
    return found;
}

std::expected<std::vector<BootPort>, serial::SerialError> list_serial_ports(
    serial::Backend& backend) {
    auto ports = backend.list_ports();
    if (!ports) return std::unexpected(std::move(ports.error()));
    return boot_ports(*ports);
}

std::expected<std::optional<std::string>, serial::SerialError> find_boot_port(
    serial::Backend& backend, const MacAddress& mac) {
    auto ports = list_serial_ports(backend);
    if (!ports) return std::unexpected(std::move(ports.error()));
    for (auto& p : *ports) {
        if (p.mac == mac) return std::move(p.port_name);
    }
    // An absent device is a successful empty result; the error is kept for a listing that failed.
    return std::nullopt;
}

std::optional<serial::PortInfo> usb_port_named(std::span<const serial::PortInfo> ports,
                                               std::string_view name) {
    for (const auto& p : ports) {
        if (p.is_usb() && p.name == name) return p;
    }
    return std::nullopt;
}

std::expected<serial::PortInfo, FlashError> find_port_by_name(serial::Backend& backend,
                                                              const std::string& name) {
    auto ports = backend.list_ports();
    if (!ports) return std::unexpected(FlashError::list_ports(std::move(ports.error())));
    auto port = usb_port_named(*ports, name);
    if (!port) return std::unexpected(FlashError::port_gone(name));
    return std::move(*port);
}

std::expected<void, FlashError> flash_over_serial(serial::Backend& backend,
                                                  const std::string& port_name,
                                                  std::span<const FlashSegment> segments,
                                                  BootloaderSteps& sender,
                                                  const serial::FlasherTimeouts& timeouts) {
    // The fresh lookup supplies the USB product id that connect needs, and reports a port that has
    // vanished before anything is opened.
    auto details = find_port_by_name(backend, port_name);
    if (!details) return std::unexpected(std::move(details.error()));
    auto port = backend.open_port(port_name);
    if (!port) return std::unexpected(FlashError::open(port_name, std::move(port.error())));
    auto flasher = serial::RomFlasher::connect(**port, details->product, timeouts);
    if (!flasher) {
        return std::unexpected(FlashError::connect(port_name, std::move(flasher.error())));
    }
    for (const FlashSegment& segment : segments) {
        // A new progress object for each segment makes the reported count start again at 0 with
        // that segment's own total.
        FlashProgress progress(sender);
        if (auto w = flasher->write(segment.offset, segment.bytes, progress); !w) {
            // The first failed segment ends the run: earlier segments stay written and the chip is
            // not reset into the firmware.
            return std::unexpected(FlashError::write(segment.offset, std::move(w.error())));
        }
    }
    if (auto r = flasher->reset_into_firmware(); !r) {
        return std::unexpected(FlashError::reset(std::move(r.error())));
    }
    return {};
}

}  // namespace korvane::client
