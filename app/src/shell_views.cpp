/*
 * Turns application state into the labels and plain records the pages show, and tests whether a
 * string is an https URL with a host. The functions keep no state and work from their arguments
 * alone. The channel choice travels as an index: settings_view casts the enum to it and channel_at
 * maps it back, so both must keep the same order.
 */
#include "korvane/app/shell_views.hpp"

#include <fmt/format.h>

#include "korvane/client/identity.hpp"

namespace korvane::app {

std::string_view page_label(Page page) {
    switch (page) {
        case Page::Device:
            return "Device";
        case Page::J2534Driver:
            return "J2534 Driver";
        case Page::Settings:
            return "Settings";
        case Page::About:
            return "About";
    }
    return "Device";
}

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        // URL schemes ignore case, so HTTPS passes too.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    // Spaces, control characters and DEL are refused anywhere; the unsigned cast keeps bytes from
    // 0x80 up from comparing as negative where char is signed.
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    // The authority must name a host: not empty, not only credentials or a port.
    std::string_view rest = url.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials go first, as they may hold a colon: a:b@host:80 becomes host:80, then host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    // An IPv6 host has colons of its own, so it is cut at the bracket: [::1]:80 gives [::1].
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(0, close + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return !host.empty() && host != "[]";
}

std::string_view channel_description(Channel channel) {
    switch (channel) {
        case Channel::Stable:
            return "Tested releases. Recommended for most people.";
        case Channel::Beta:
            return "Upcoming releases, before they reach Stable.";
        case Channel::Nightly:
            return "The latest builds, for testing. Expect rough edges.";
    }
    return {};
}

std::optional<Channel> channel_at(int index) {
    switch (index) {
        case 0:
            return Channel::Stable;
        case 1:
            return Channel::Beta;
        case 2:
            return Channel::Nightly;
        default:
            return std::nullopt;
    }
}

SettingsView settings_view(Channel channel, bool update_running, bool usage_data) {
    return SettingsView{
        .channel_index = static_cast<int>(channel),
        .channel_enabled = !update_running,
        .channel_description = channel_description(channel),
        .usage_data = usage_data,
    };
}

AboutDevice about_device(const releases::DeviceFirmware& firmware, const client::UsbDevice& usb) {
    return AboutDevice{
        .firmware = firmware.version,
        .hardware = firmware.hardware_revision
                        ? fmt::format("Revision {}", *firmware.hardware_revision)
                        : std::string("Unknown"),
        .id = client::device_label(usb),
    };
}

}  // namespace korvane::app
