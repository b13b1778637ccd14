#include "korvane/app/network_section_controller.hpp"

#include <utility>

#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdaterNetwork;

NetworkInputs inputs_from(const client::NetworkSettings& settings) {
    NetworkInputs inputs;
    inputs.name = settings.name;
    inputs.ap_password = settings.ap_password.value_or("");
    if (settings.station) {
        inputs.ssid = settings.station->ssid;
        inputs.station_password = settings.station->password.value_or("");
    }
    return inputs;
}

// White space as the input fields may hold it, in UTF-8: the ASCII controls and space, and the
// Unicode space characters.
constexpr std::string_view kSpaces[] = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The length of the space character at the start of `text` (or at its end); 0 for none.
std::size_t edge_space(std::string_view text, bool at_end) {
    for (std::string_view space : kSpaces) {
        if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
    }
    return 0;
}

// The text without its leading and trailing white space.
std::string trimmed(std::string_view text) {
    while (std::size_t n = edge_space(text, false)) text.remove_prefix(n);
    while (std::size_t n = edge_space(text, true)) text.remove_suffix(n);
    return std::string(text);
}

// The change one text field asks for: none when its input is empty, or equals the device's value
// as typed or once trimmed; an input that matches before trimming is untouched, so a value with
// an edge space that the user did not edit is never rewritten.
std::optional<std::string> text_change(const std::string& typed,
                                       const std::optional<std::string>& on_device) {
    if (on_device && typed == *on_device) return std::nullopt;
    std::string text = trimmed(typed);
    if (text.empty() || (on_device && text == *on_device)) return std::nullopt;
    return text;
}

// What Save sends: every field the user changed; none when nothing was.
std::optional<client::NetworkSettingsChange> change_of(const client::NetworkSettings& device,
                                                       const NetworkInputs& form,
                                                       client::WifiMode mode) {
    client::NetworkSettingsChange change;
    bool any = false;
    if (auto name = text_change(form.name, device.name)) {
        change.name = client::TextChange::set(std::move(*name));
        any = true;
    }
    if (auto password = text_change(form.ap_password, device.ap_password)) {
        change.ap_password = client::TextChange::set(std::move(*password));
        any = true;
    }
    if (mode != device.wifi_mode) {
        change.wifi_mode = mode;
        any = true;
    }
    // The network to join: only in Station mode and with an SSID; the SSID and its password
    // always go together, and an empty password means an open network. Each of the two that the
    // user left as the device has it goes as the device has it, edge spaces and all.
    if (mode == client::WifiMode::Station) {
        const std::optional<client::StationSettings>& current = device.station;
        std::string ssid =
            current && form.ssid == current->ssid ? current->ssid : trimmed(form.ssid);
        if (!ssid.empty()) {
            client::StationSettings wanted{std::move(ssid), std::nullopt};
            if (current && form.station_password == current->password.value_or("")) {
                wanted.password = current->password;
            } else if (std::string password = trimmed(form.station_password); !password.empty()) {
                wanted.password = std::move(password);
            }
            if (!current || wanted != *current) {
                change.station = std::move(wanted);
                any = true;
            }
        }
    }
    if (!any) return std::nullopt;
    return change;
}

}  // namespace

void NetworkSectionController::send(NetworkRequest request) {
    // The section belongs to the device the page shows; another device's settings, typed texts
    // (its passwords among them), notice and saved state go before it changes hands.
    std::optional<client::DeviceAddress> device = port_.device();
    if (state_.owner != device) {
        std::uint64_t revision = state_.revision;
        state_ = NetworkSection{};
        state_.revision = revision + 1;
    }
    state_.owner = std::move(device);
    state_.notice.reset();
    port_.send(std::move(request));
    port_.changed();
}

void NetworkSectionController::read_on_connect() {
    state_.saved = false;
    read();
}

void NetworkSectionController::read() {
    send(NetworkRequest{});
}

void NetworkSectionController::reset() {
    NetworkRequest request;
    request.kind = NetworkRequest::Kind::Reset;
    send(std::move(request));
}

void NetworkSectionController::save() {
    if (!state_.device_settings || !state_.inputs) return;
    const client::NetworkSettings& device = *state_.device_settings;
    client::WifiMode mode = state_.chosen_mode.value_or(device.wifi_mode);
    auto change = change_of(device, *state_.inputs, mode);
    if (!change) {
        state_.notice = std::string(kNothingToSave);
        port_.changed();
        return;
    }
    NetworkRequest request;
    request.kind = NetworkRequest::Kind::Set;
    request.change = std::move(*change);
    send(std::move(request));
}

void NetworkSectionController::choose_mode(client::WifiMode mode) {
    state_.chosen_mode = mode;
    port_.changed();
}

void NetworkSectionController::set_input(NetworkInput input, std::string text) {
    if (!state_.inputs) return;
    switch (input) {
        case NetworkInput::Name:
            state_.inputs->name = std::move(text);
            break;
        case NetworkInput::AccessPointPassword:
            state_.inputs->ap_password = std::move(text);
            break;
        case NetworkInput::Ssid:
            state_.inputs->ssid = std::move(text);
            break;
        case NetworkInput::StationPassword:
            state_.inputs->station_password = std::move(text);
            break;
    }
}

void NetworkSectionController::on_answer(
    const std::optional<client::DeviceAddress>& owner, bool changes,
    std::expected<client::NetworkSettings, std::string> answer) {
    // The answer of a device the section no longer belongs to.
    if (owner != state_.owner) return;
    if (answer) {
        client::NetworkSettings& settings = *answer;
        KLOG_INFO(kTarget, "Network settings", {"changed", changes},
                  {"wifi_mode", settings.wifi_mode}, {"wifi_state", settings.station_state});
        state_.chosen_mode = settings.wifi_mode;
        state_.inputs = inputs_from(settings);
        state_.device_settings = std::move(settings);
        ++state_.revision;
        state_.saved = state_.saved || changes;
    } else {
        KLOG_WARN(kTarget, "Network settings request failed", {"error", answer.error()});
        state_.notice = std::move(answer.error());
    }
}

}  // namespace korvane::app
