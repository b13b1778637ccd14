#pragma once
// Where a firmware or bootloader update stands: the Firmware Update section's phase, the record
// of an update that spans the device's restarts, and the text that names a device in logs.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvane/client/reflash_error.hpp"
#include "korvane/client/usb_device.hpp"
#include "korvane/releases/manifest.hpp"

namespace korvane::app {

using client::BootloaderStep;

namespace phase {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Checking {
    bool operator==(const Checking&) const = default;
};
struct UpToDate {
    std::optional<std::string> ahead_of;  // the channel's version when the device runs a newer one
    bool operator==(const UpToDate&) const = default;
};
struct Available {
    std::vector<releases::Release> steps;  // install order; the last is the channel's release
    bool operator==(const Available&) const = default;
};
struct Downloading {
    float fraction = 0;
    bool operator==(const Downloading&) const = default;
};
struct Writing {
    float fraction = 0;
    bool operator==(const Writing&) const = default;
};
struct Finalizing {
    bool operator==(const Finalizing&) const = default;
};
struct Updated {
    std::string version;
    bool operator==(const Updated&) const = default;
};
struct Unavailable {
    std::string reason;  // one of the fixed texts of unavailable_text
    bool operator==(const Unavailable&) const = default;
};
struct Bootloader {
    BootloaderStep step;
    bool operator==(const Bootloader&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
}  // namespace phase

// In tag order: Idle 0 ... Failed 10.
using FirmwarePhase =
    std::variant<phase::Idle, phase::Checking, phase::UpToDate, phase::Available,
                 phase::Downloading, phase::Writing, phase::Finalizing, phase::Updated,
                 phase::Unavailable, phase::Bootloader, phase::Failed>;

// Downloading, Writing, Finalizing and Bootloader: a task holds the device link.
bool is_busy(const FirmwarePhase& phase);

// A firmware update that spans the device's restarts.
struct PendingUpdate {
    std::string target;      // the version of the plan's last step (the channel's release)
    std::string installing;  // the version of the step being written
    std::uint64_t step = 1;  // 1-based
    std::uint64_t total = 1;
    bool operator==(const PendingUpdate&) const = default;
};

// The serial number read as a UUID, in its hyphenated lower-case form; "unknown" without one.
std::string device_id_text(const client::UsbDevice& device);

}  // namespace korvane::app
