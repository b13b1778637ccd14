#pragma once
// Opening a Korvane: find it among the plugged devices, open and claim its interface, start the
// link, and read what the rest of the system needs to know of it (its versions, its request
// layouts, the bootloader it booted through and, when that is not the one this build carries,
// the board's MAC).

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvane/client/errors.hpp"
#include "korvane/client/identity.hpp"
#include "korvane/client/transport.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/client/wire.hpp"
#include "korvane/releases/records.hpp"

namespace korvane::client {

// ---------------------------------------------------------------------------------------------
// The four System requests of opening a device

struct Versions {
    FirmwareVersion version;
    std::uint16_t protocol_version = 0;
    Bytes extra;  // what the reply carries after the protocol version
    bool operator==(const Versions&) const = default;
};

// The request-layout table as the device lists it: request key and layout hash.
using LayoutEntry = std::pair<std::uint16_t, std::uint32_t>;

struct BootImages {
    std::array<std::uint8_t, 32> boot_digest{};  // SHA-256 of the bootloader it booted through
    std::array<std::uint8_t, 32> other{};        // kept, not interpreted
    bool operator==(const BootImages&) const = default;
};

struct SystemInfo {
    MacAddress mac;
    std::array<std::uint8_t, 52> other{};
    bool operator==(const SystemInfo&) const = default;
};

// GetVersions; a failure is logged (ERROR "get_versions").
rt::Async<std::expected<Versions, RequestError>> get_versions(Transport& transport);
// GetEndpoints: one or more entries of 6 bytes.
rt::Async<std::expected<std::vector<LayoutEntry>, RequestError>> get_endpoints(
    Transport& transport);
// GetBootImages, tested against the device's layout table.
rt::Async<std::expected<BootImages, RequestError>> get_boot_images(Transport& transport);
rt::Async<std::expected<SystemInfo, RequestError>> get_system_info(Transport& transport);

// ---------------------------------------------------------------------------------------------
// The open sequence

// The firmware version text (GetVersions), the hardware revision (from bcdDevice) and the
// protocol version (GetVersions): what the update planner needs of the device.
using releases::DeviceFirmware;

// The high byte of bcdDevice read as two decimal digits (in 8 bits, the nibbles unchecked);
// 0 and 1 both give 1.
std::uint8_t hardware_revision(std::uint16_t bcd_device);

// The SHA-256 digest of the bootloader image this build carries; none for a build without one
// (which then never asks a device for its MAC).
using BootloaderDigest = std::optional<std::array<std::uint8_t, 32>>;
BootloaderDigest bootloader_digest();

struct OpenedDevice {
    UsbDevice device;
    DeviceFirmware firmware;
    Transport transport;
    // Present only when the device booted through another bootloader than this build's and
    // answered GetSystemInfo.
    std::optional<MacAddress> bootloader_mac;
    // Why the bootloader the device booted through could not be read (GetBootImages failed);
    // the open goes on without a bootloader offer. The application reports it.
    std::optional<std::string> boot_images_error;
};

// Two or more Korvanes are plugged in and the caller has to pick one.
struct Choose {
    std::vector<UsbDevice> devices;
};
struct NotFound {
    bool operator==(const NotFound&) const = default;
};
// Opened (an OpenedDevice), Choose or NotFound. NotFound comes first so that the outcome can be
// made empty, as a task's result must.
using OpenOutcome = std::variant<NotFound, OpenedDevice, Choose>;

// The failure of opening or listing; its text is what the pages show.
struct OpenError {
    std::string message;
    const std::string& text() const { return message; }
    bool operator==(const OpenError&) const = default;
};

struct OpenOptions {
    std::shared_ptr<usb::Backend> backend;  // required: the USB layer the devices are listed on
    BootloaderDigest bootloader = bootloader_digest();
    // Once cancelled, the open stops at its next request, shuts down the link it started and
    // only then ends, with kOpenStopped: the device is free when the open's task has ended.
    // None: the open runs to its end.
    std::optional<rt::CancellationToken> stop;
};

inline constexpr std::string_view kOpenStopped = "The open was stopped";

// Lists the Korvanes and opens the one `address` names (the first that matches); without a
// match: NotFound when `exact` is set, else NotFound for none, the one for one, Choose for more.
// Runs as a task of the runtime the link then runs on.
rt::Async<std::expected<OpenOutcome, OpenError>> open_device(std::optional<DeviceAddress> address,
                                                             bool exact, OpenOptions options);

// The Korvanes plugged in now.
rt::Async<std::expected<std::vector<UsbDevice>, OpenError>> scan_devices(
    std::shared_ptr<usb::Backend> backend);

}  // namespace korvane::client
