#pragma once
// What the shell's own pages show, as plain values the Qt pages reflect: the current page, the
// Settings page's channel choice and the About page's device rows, and the one check every
// address goes through before the system's URL handler sees it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/app/settings.hpp"
#include "korvane/client/usb_device.hpp"
#include "korvane/releases/records.hpp"

namespace korvane::app {

// The page shown in the main window's content area; not saved.
enum class Page : std::uint8_t { Device = 0, J2534Driver = 1, Settings = 2, About = 3 };

// "Device", "J2534 Driver", "Settings", "About".
std::string_view page_label(Page page);

// True for an absolute https address with a host, and nothing that would let it be read as
// something else (no white space or control characters). Addresses from manifests and release
// notes reach the system's URL handler only when this holds.
bool is_https_url(std::string_view url);

// The description under the channel choice.
std::string_view channel_description(Channel channel);
// The channel of the radio button at `index` (Stable, Beta, Nightly); none outside 0 to 2.
std::optional<Channel> channel_at(int index);

struct SettingsView {
    int channel_index = 0;  // the selected radio button
    bool channel_enabled = true;
    std::string_view channel_description;
    bool usage_data = true;  // the switch

    bool operator==(const SettingsView&) const = default;
};

// `update_running`: a firmware or bootloader update is busy, or the all-devices page updates.
SettingsView settings_view(Channel channel, bool update_running, bool usage_data);

// The About page's rows for a connected device.
struct AboutDevice {
    std::string firmware;  // "Firmware:"
    std::string hardware;  // "Hardware:": "Revision {}" or "Unknown"
    std::string id;        // "ID:": the device's short id, or "Port {}"

    bool operator==(const AboutDevice&) const = default;
};

AboutDevice about_device(const releases::DeviceFirmware& firmware, const client::UsbDevice& usb);

}  // namespace korvane::app
