/*
 * Derives what the Device page shows from one snapshot of the controller. page_state collects the
 * controller's answers, and the view functions then read only that snapshot, so header, firmware
 * area and network section agree with each other. device_page_view joins the three. The firmware
 * area picks a panel, a hint or the all-devices kind, and the panel is chosen by the current
 * phase. Nothing is kept between calls, so a changed controller shows up only once a new snapshot
 * is taken.
 */
#include "korvane/app/device_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace korvane::app {

namespace {

ToneText muted(std::string text) {
    return ToneText{std::move(text), Tone::Muted};
}

std::string fixed(std::string_view text) {
    return std::string(text);
}

// Identity rests on the id alone; other fields may differ between the listed entry and the
// connected one without breaking the match.
bool same_device(const client::UsbDevice& a, const client::UsbDevice& b) {
    return a.info.id == b.info.id;
}

// The bar's whole percent is clamped and rounded here, while the raw fraction is passed on
// unchanged next to its text. A fraction of 0.256 gives 25.6 and a bar of 26; 1.2 gives a bar of
// 100, but the view's fraction stays 1.2.
FirmwarePanelView progress_panel(std::string id, std::string label, float fraction) {
    FirmwarePanelView panel;
    double bar = std::clamp(static_cast<double>(fraction) * 100.0, 0.0, 100.0);
    panel.progress = ProgressView{std::move(id), std::move(label), fraction, percent_text(fraction),
                                  static_cast<int>(std::lround(bar))};
    panel.keep_plugged_in = true;
    return panel;
}

FirmwarePanelView busy_panel(std::string_view text, bool keep_plugged_in) {
    FirmwarePanelView panel;
    panel.busy = fixed(text);
    panel.keep_plugged_in = keep_plugged_in;
    return panel;
}

// Every stage asks the user to keep the device plugged in, the restarts included. Only writing has
// byte counts to measure, so the other stages get a busy line instead of a bar.
FirmwarePanelView bootloader_panel(const BootloaderStep& step) {
    using Kind = BootloaderStep::Kind;
    switch (step.kind) {
        case Kind::RestartingIntoBoot:
            return busy_panel("Restarting into boot mode...", true);
        case Kind::Writing:
            return progress_panel("bootloader-progress", "Writing the bootloader",
                                  bootloader_fraction(step));
        case Kind::Restarting:
            return busy_panel("Restarting...", true);
        case Kind::Checking:
            return busy_panel("Checking the bootloader...", true);
    }
    return {};
}

// Expects the steps in install order: the last one is the version the user ends up with, so the
// headline and the notes title name it, not the step installed first.
FirmwarePanelView available_panel(const std::vector<releases::Release>& steps) {
    FirmwarePanelView panel;
    // The empty check comes first because back() on an empty vector is undefined.
    const std::string target = steps.empty() ? std::string() : steps.back().version;
    panel.headline = ToneText{fmt::format("Version {} is available", target), Tone::Normal};
    panel.headline_medium = true;
    if (auto notes = merged_release_notes(steps)) {
        panel.notes =
            NotesView{"firmware-notes", fmt::format("Firmware {}", target), std::move(*notes)};
    }
    if (auto note = plan_note(steps)) panel.note = muted(std::move(*note));
    panel.button = ButtonView{"start-update", install_label(steps.size())};
    panel.wide_gap = true;
    // The panel carries the whole plan along with its texts, so the steps it offers are the ones
    // described in its note and headline.
    panel.plan = steps;
    return panel;
}

}  // namespace

// Gathers all the controller's answers in one go. The view functions take no controller, so
// anything new they need to know has to be added to the snapshot here. Of the all-devices object
// only its presence is kept.
DevicePageState page_state(const DeviceController& controller) {
    DevicePageState state;
    state.devices = controller.devices();
    state.device_state = controller.device_state();
    state.phase = controller.phase();
    state.pending_update = controller.pending_update();
    state.all_devices = controller.all_devices() != nullptr;
    state.choice_enabled = controller.device_choice_enabled();
    state.chosen_address = controller.chosen_address();
    state.network = controller.network().state();
    state.request_in_flight = controller.request_in_flight();
    state.requests_allowed = controller.requests_allowed();
    state.letting_go = controller.letting_go();
    state.channel = controller.channel();
    return state;
}

// --- The Device section --------------------------------------------------------------------------

ChooserView device_chooser_view(const DevicePageState& state) {
    // Row numbers follow the device list, and the all-devices row comes last, so its index equals
    // the device count: with two devices the rows are 0 and 1, and all devices is 2. The selection
    // below depends on this order.
    ChooserView chooser;
    for (const auto& device : state.devices)
        chooser.rows.push_back(client::device_location(device));
    chooser.rows.push_back(fixed(kAllDevicesRow));
    if (state.all_devices) {
        chooser.selected = state.devices.size();
    } else if (const ConnectedDevice* connected = state.device_state.device()) {
        // The connected device can be missing from the list, for instance when the list no longer
        // holds its id. The selection then keeps its initial value rather than pointing at a wrong
        // row.
        auto it = std::find_if(state.devices.begin(), state.devices.end(),
                               [&](const auto& d) { return same_device(d, connected->usb); });
        if (it != state.devices.end()) {
            chooser.selected = static_cast<std::size_t>(it - state.devices.begin());
        }
    }
    chooser.enabled = state.choice_enabled;
    return chooser;
}

// The checks run from the broadest state to the narrowest and each returns, so their order
// matters. All-devices mode hides any single device's state, and letting go is tested before plain
// "not connected" because both hold at once and the connect button must not appear yet.
DeviceHeaderView device_header_view(const DevicePageState& state) {
    DeviceHeaderView header;
    const std::size_t count = state.devices.size();
    const DeviceState& device_state = state.device_state;
    if (state.all_devices) {
        header.status = ToneText{fixed(kAllDevicesRow), count > 0 ? Tone::Success : Tone::Muted};
        header.detail = fmt::format("{} plugged in", count);
        header.chooser = device_chooser_view(state);
        return header;
    }
    if (device_state.not_connected() && state.letting_go) {
        // Until the device let go is free, nothing may open it.
        header.busy = "Disconnecting...";
        return header;
    }
    if (device_state.not_connected()) {
        header.status = muted("Not connected");
        // The step of a device that was unplugged reports how it ended first.
        header.connect = !is_busy(state.phase);
        // An error left by the last connection outranks the hints about plugged-in devices, which
        // would otherwise cover up why the connection ended.
        if (auto message = device_state.message()) {
            header.message = ToneText{std::move(*message), Tone::Danger};
        } else if (count > 1) {
            header.message = muted(
                "Several Korvanes are plugged in. Choose one to connect to, or all of them to "
                "update them together.");
        } else if (count == 1) {
            header.message = muted("A Korvane is plugged in. Connect to check its firmware.");
        } else {
            header.message = muted("Plug in your Korvane to get started.");
        }
        // A plan whose device did not come back: another device, or all of them, may be chosen.
        if (count >= 2 || (state.pending_update && count >= 1)) {
            header.chooser = device_chooser_view(state);
        }
        return header;
    }
    if (device_state.connecting()) {
        header.busy = "Connecting...";
        return header;
    }
    if (const ConnectedDevice* device = device_state.device()) {
        header.status = ToneText{"Connected", Tone::Success};
        header.detail = fmt::format("{} \u00b7 Firmware {}", client::device_label(device->usb),
                                    device->firmware.version);
        header.device_buttons = true;
        header.device_buttons_enabled = state.requests_allowed;
        // Disconnecting depends only on the firmware phase, whereas the device buttons follow the
        // controller's requests_allowed. The two can differ, so neither flag can stand in for the
        // other.
        header.disconnect_enabled = !is_busy(state.phase);
        header.message = muted(fixed(kDisconnectNote));
        if (count >= 2) header.chooser = device_chooser_view(state);
        return header;
    }
    // Reached when the state is neither disconnected nor connecting and yet holds no device, which
    // the page presents as a restart in progress.
    header.busy = "Waiting for the device to restart...";
    return header;
}

// --- The Firmware Update section -----------------------------------------------------------------

std::string phase_label(const std::optional<PendingUpdate>& pending, std::string_view verb) {
    // Without a pending update there is no version or counter to name, so the bare verb is the
    // label. With step 1 of 2 installing 1.5.0, "Downloading" becomes "Downloading 1.5.0 (1 of
    // 2)".
    if (!pending) return std::string(verb);
    return step_label(verb, PlanStep{pending->installing, pending->step, pending->total});
}

std::string install_label(std::size_t steps) {
    return steps >= 2 ? "Install Updates" : "Install Update";
}

// A single update needs no explanation, so the note starts at two steps. For 1.1 and 1.2 it begins
// "It takes 2 updates: 1.1, then 1.2.", which relies on the steps being in install order.
std::optional<std::string> plan_note(const std::vector<releases::Release>& steps) {
    if (steps.size() < 2) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& step : steps) names.push_back(step.version);
    return fmt::format(
        "It takes {} updates: {}. The device restarts after each, and the next one starts by "
        "itself.",
        steps.size(), fmt::join(names, ", then "));
}

// Walks the plan backwards so the newest notes come first, and skips releases without notes. With
// notes on 1.1 and 1.3 but not 1.2, the result is a "## 1.3" section followed by "## 1.1". If only
// one release has notes, its text is returned as it is, without a heading.
std::optional<std::string> merged_release_notes(const std::vector<releases::Release>& steps) {
    // Pointers into the caller's vector avoid copying the notes; they stay valid because the steps
    // are const here and outlive the call.
    std::vector<const releases::Release*> kept;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->release_notes) kept.push_back(&*it);
    }
    if (kept.empty()) return std::nullopt;
    if (kept.size() == 1) return *kept.front()->release_notes;
    std::vector<std::string> sections;
    for (const auto* release : kept) {
        sections.push_back(fmt::format("## {}\n\n{}", release->version, *release->release_notes));
    }
    return fmt::format("{}", fmt::join(sections, "\n\n"));
}

// A total of 0 is raised to 1, so a step whose size is not known yet gives 0 / 1 = 0 rather than a
// division by zero. 512 of 2048 bytes gives 0.25.
float bootloader_fraction(const BootloaderStep& step) {
    return static_cast<float>(step.written) /
           static_cast<float>(std::max<std::uint64_t>(step.total, 1));
}

// One overload per phase draws the panel. std::visit needs a match for every alternative, so a new
// phase without an overload stops the build instead of showing an empty panel. The visitor only
// refers to the state, which is fine because it does not outlive this call.
FirmwarePanelView firmware_panel_view(const DevicePageState& state) {
    struct Draw {
        const DevicePageState& state;

        FirmwarePanelView operator()(const phase::Idle&) const {
            FirmwarePanelView panel;
            // Between two steps the update checks for the next one by itself.
            if (!state.pending_update) {
                panel.button = ButtonView{"check-updates", "Check for Updates"};
            }
            return panel;
        }
        FirmwarePanelView operator()(const phase::Checking&) const {
            return busy_panel("Checking for updates...", false);
        }
        FirmwarePanelView operator()(const phase::UpToDate& p) const {
            FirmwarePanelView panel;
            panel.headline = ToneText{"\u2713 Up to date", Tone::Success};
            panel.button = ButtonView{"check-updates", "Check Again"};
            panel.button_in_row = true;
            // Up to date also covers a device that is ahead of its channel. The note then names
            // the channel and the version it offers, so the user does not wait for an update that
            // cannot come until the channel overtakes the device.
            if (p.ahead_of) {
                std::string_view channel = channel_label(state.channel);
                panel.note = muted(fmt::format(
                    "This device runs newer firmware than {} ({}), and will update once {} "
                    "passes it.",
                    channel, *p.ahead_of, channel));
            }
            return panel;
        }
        FirmwarePanelView operator()(const phase::Available& p) const {
            return available_panel(p.steps);
        }
        FirmwarePanelView operator()(const phase::Downloading& p) const {
            return progress_panel("download-progress",
                                  phase_label(state.pending_update, "Downloading"), p.fraction);
        }
        FirmwarePanelView operator()(const phase::Writing& p) const {
            return progress_panel("write-progress", phase_label(state.pending_update, "Writing"),
                                  p.fraction);
        }
        FirmwarePanelView operator()(const phase::Finalizing&) const {
            return busy_panel("Finalizing update...", true);
        }
        FirmwarePanelView operator()(const phase::Updated& p) const {
            FirmwarePanelView panel;
            panel.headline =
                ToneText{fmt::format("\u2713 Updated to {}", p.version), Tone::Success};
            panel.note = muted(
                "Disconnected, so other apps, such as J2534 software, can use it. Connect again "
                "to check for updates.");
            return panel;
        }
        FirmwarePanelView operator()(const phase::Unavailable& p) const {
            FirmwarePanelView panel;
            panel.note = ToneText{p.reason, Tone::Warning};
            panel.button = ButtonView{"check-updates", "Check Again"};
            return panel;
        }
        FirmwarePanelView operator()(const phase::Bootloader& p) const {
            return bootloader_panel(p.step);
        }
        // Uses its own button id, "retry", where the other phases that offer another attempt use
        // "check-updates", so a handler can tell a retry from a fresh check.
        FirmwarePanelView operator()(const phase::Failed& p) const {
            FirmwarePanelView panel;
            panel.note = ToneText{fmt::format("\u2717 {}", p.message), Tone::Danger};
            panel.button = ButtonView{"retry", "Retry"};
            panel.wide_gap = true;
            return panel;
        }
    };
    return std::visit(Draw{state}, state.phase);
}

// All-devices mode wins over everything, then a panel, and a hint only when neither applies. The
// hint explains what the user is waiting for or has to do.
FirmwareAreaView firmware_area_view(const DevicePageState& state) {
    FirmwareAreaView area;
    if (state.all_devices) {
        area.kind = FirmwareAreaView::Kind::AllDevices;
        return area;
    }
    const DeviceState& device_state = state.device_state;
    // These phases keep their panel even with no device connected: a device drops off while it
    // restarts, and the Updated text itself says it was disconnected. The remaining phases, such
    // as Available, show a panel only while connected.
    const bool panel_phase = std::visit(
        [](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // The exact type comparison works because decay_t has stripped the const and the
            // reference; without that no branch would match.
            return std::is_same_v<P, phase::Downloading> || std::is_same_v<P, phase::Writing> ||
                   std::is_same_v<P, phase::Finalizing> || std::is_same_v<P, phase::Updated> ||
                   std::is_same_v<P, phase::Bootloader> || std::is_same_v<P, phase::Failed>;
        },
        state.phase);
    if (panel_phase || device_state.connected()) {
        area.kind = FirmwareAreaView::Kind::Panel;
        area.panel = firmware_panel_view(state);
        // May be null, since one of the phases above is enough to get here without a connection;
        // hence the test before the offer is read.
        const ConnectedDevice* device = device_state.device();
        // Offered only while the link is free for it: not between two steps of an update, nor
        // while a device request holds the link.
        if (device && device->bootloader_offer && !is_busy(state.phase) && !state.pending_update &&
            !state.request_in_flight) {
            area.banner = device->bootloader_offer;
        }
        return area;
    }
    area.kind = FirmwareAreaView::Kind::Hint;
    // A disconnected device with steps left gets its own hint ahead of the general one, because
    // connecting a different device would abandon the rest of the plan.
    if (device_state.not_connected() && state.pending_update) {
        area.hint = fmt::format(
            "The update to {} is not finished. Connect this device again to install the rest; "
            "choosing another device leaves the rest not installed.",
            state.pending_update->target);
    } else if (device_state.not_connected()) {
        area.hint = "Connect a device to check for updates.";
    } else if (const auto& pending = state.pending_update) {
        // Only a step with successors promises another update: step 1 of 3 mentions the next one,
        // step 3 of 3 says just that the device is restarting.
        area.hint =
            pending->step < pending->total
                ? fmt::format("Restarting into {}. The next update starts once the device is back.",
                              pending->installing)
                : fmt::format("Restarting into {}...", pending->installing);
    } else {
        area.hint = "Waiting for the device...";
    }
    return area;
}

// --- The Network section -------------------------------------------------------------------------

std::string network_label(const NetworkField& field, const client::NetworkSettings& settings) {
    // Only the device's name and its access point password can carry the mark. The other fields
    // have no default flag in this test, so their labels stay plain whatever the settings say.
    bool is_default =
        (field.input == NetworkInput::Name && settings.name_is_default) ||
        (field.input == NetworkInput::AccessPointPassword && settings.ap_password_is_default);
    return fmt::format("{}{}", field.label, is_default ? " (default)" : "");
}

// Empty means the section is left out altogether, as it is with no connected device or during a
// busy phase. Otherwise the result is one of three kinds: still reading, read failed, or the form.
std::optional<NetworkView> network_view(const DevicePageState& state) {
    const NetworkSection& section = state.network;
    if (!state.device_state.connected() || is_busy(state.phase)) return std::nullopt;
    // The section's data belongs to one address. After the user switches devices, it stays hidden
    // until its owner matches the chosen one, so one device's settings never appear under another.
    if (section.owner != state.chosen_address) return std::nullopt;
    NetworkView view;
    // The notice has two roles. Before any settings have arrived it means the read failed and
    // replaces the form; once settings exist it is shown as an error inside the form, which keeps
    // the inputs visible.
    if (!section.device_settings) {
        if (section.notice) {
            view.kind = NetworkView::Kind::ReadFailed;
            view.line = fmt::format("\u2717 {}", *section.notice);
        } else {
            view.kind = NetworkView::Kind::Reading;
            view.line = fixed(kReadingNetwork);
        }
        return view;
    }
    const client::NetworkSettings& settings = *section.device_settings;
    view.kind = NetworkView::Kind::Form;
    NetworkFormView& form = view.form;
    form.code = std::string(settings.code.text());
    // With no inputs stored, the form's fields get those of a default-constructed NetworkInputs.
    const NetworkInputs inputs = section.inputs.value_or(NetworkInputs{});
    form.name = {network_label(kNameField, settings), inputs.name};
    form.ap_password = {network_label(kApPasswordField, settings), inputs.ap_password};
    form.ssid = {network_label(kSsidField, settings), inputs.ssid};
    form.station_password = {network_label(kStationPasswordField, settings),
                             inputs.station_password};
    // A mode picked in the form takes precedence over the device's own until it is cleared. The
    // station fields follow that pick at once, while the current Wi-Fi line still describes the
    // settings read from the device.
    form.mode = section.chosen_mode.value_or(settings.wifi_mode);
    form.station_fields = form.mode == client::WifiMode::Station;
    form.wifi_now = client::station_status_text(settings);
    if (section.notice) form.error = fmt::format("\u2717 {}", *section.notice);
    form.saved = section.saved;
    form.enabled = state.requests_allowed;
    form.revision = section.revision;
    return view;
}

// --- The page ------------------------------------------------------------------------------------

DevicePageView device_page_view(const DevicePageState& state) {
    return DevicePageView{device_header_view(state), firmware_area_view(state),
                          network_view(state)};
}

}  // namespace korvane::app
