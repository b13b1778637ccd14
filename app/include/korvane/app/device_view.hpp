#pragma once
// What the Device page shows, decided by plain functions over the DeviceController's state: the
// Device section (status, buttons, message line and device chooser), the Firmware Update section by
// phase (texts, progress, buttons, the plan note and the merged release notes), the bootloader
// banner, and the Network section's form. The Qt page only reflects these values; everything a
// click needs (a chooser row, the plan to install, the banner's MAC) is carried in them, as it
// was when the page was drawn.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/device_controller.hpp"
#include "korvane/app/device_texts.hpp"
#include "korvane/app/network_section_controller.hpp"
#include "korvane/app/phases.hpp"
#include "korvane/app/settings.hpp"
#include "korvane/app/view_parts.hpp"
#include "korvane/client/identity.hpp"
#include "korvane/client/network_settings.hpp"
#include "korvane/client/usb_device.hpp"
#include "korvane/client/wire.hpp"
#include "korvane/releases/manifest.hpp"

namespace korvane::app {

struct ToneText {
    std::string text;
    Tone tone = Tone::Normal;
    bool operator==(const ToneText&) const = default;
};

// What the page reads of the DeviceController, copied when the page is drawn.
struct DevicePageState {
    std::vector<client::UsbDevice> devices;
    DeviceState device_state;
    FirmwarePhase phase;
    std::optional<PendingUpdate> pending_update;
    bool all_devices = false;    // the chooser's "All devices" row is chosen
    bool choice_enabled = true;  // the DeviceController's device_choice_enabled
    std::optional<client::DeviceAddress> chosen_address;
    NetworkSection network;
    bool request_in_flight = false;
    // The DeviceController's requests_allowed: Identify and the Wi-Fi form.
    bool requests_allowed = false;
    bool letting_go = false;  // a device let go is still being let go
    Channel channel = Channel::Stable;
};

DevicePageState page_state(const DeviceController& controller);

// --- The Device section --------------------------------------------------------------------------

inline constexpr std::string_view kAllDevicesRow = "All devices";
inline constexpr std::string_view kDisconnectNote =
    "Disconnect to let other apps, such as J2534 software, use it.";
inline constexpr std::string_view kIdentifyTooltip =
    "Flash its lights, to tell which Korvane this is";

struct ChooserView {
    std::vector<std::string> rows;  // each device's long location, then "All devices"
    std::optional<std::size_t> selected;
    bool enabled = true;
    bool operator==(const ChooserView&) const = default;
};

struct DeviceHeaderView {
    // The status row: the dot with its text, and a small muted text beside it. Absent while a
    // busy line stands in its place.
    std::optional<ToneText> status;
    std::optional<std::string> detail;
    // "Connecting...", "Disconnecting...", "Waiting for the device to restart..."
    std::optional<std::string> busy;
    bool connect = false;                 // the Connect button, at the right of the status row
    bool device_buttons = false;          // Identify and Disconnect, at the right of the status row
    bool device_buttons_enabled = false;  // Identify
    bool disconnect_enabled = false;      // also while a request runs, which it stops
    std::optional<ToneText> message;      // the small line under the status row
    std::optional<ChooserView> chooser;
    bool operator==(const DeviceHeaderView&) const = default;
};

ChooserView device_chooser_view(const DevicePageState& state);
DeviceHeaderView device_header_view(const DevicePageState& state);

// --- The Firmware Update section -----------------------------------------------------------------

inline constexpr std::string_view kKeepPluggedIn =
    "Keep the device plugged in and Korvane open until the update finishes.";
inline constexpr std::string_view kBannerTitle = "Bootloader update available";
inline constexpr std::string_view kBannerText =
    "This Korvane starts through an older bootloader, which reads its program more slowly, so it "
    "can miss CAN messages on a busy bus. Updating it takes a few seconds, and the device "
    "restarts twice. Firmware updates can't change it.";
inline constexpr std::string_view kBannerButton = "Update Bootloader";

struct ProgressView {
    std::string id;     // download-progress, write-progress, bootloader-progress
    std::string label;  // at the left of the row
    float fraction = 0;
    std::string percent;  // at the right: "50%"
    int value = 0;        // the bar, 0 to 100
    bool operator==(const ProgressView&) const = default;
};

// The panel, top to bottom: the headline row (the headline, then the button when `button_in_row`,
// or the notes button), the busy line, the progress row, the note, the button, the
// keep-plugged-in note.
struct FirmwarePanelView {
    std::optional<ToneText> headline;
    bool headline_medium = false;    // medium weight ("Version {} is available")
    std::optional<NotesView> notes;  // firmware-notes
    std::optional<std::string> busy;
    std::optional<ProgressView> progress;
    std::optional<ToneText> note;  // a small text
    std::optional<ButtonView> button;
    bool button_in_row = false;  // at the right of the headline row
    bool keep_plugged_in = false;
    bool wide_gap = false;                // 0.75 rem between the items instead of 0.5
    std::vector<releases::Release> plan;  // what `start-update` installs, from index 0
    bool operator==(const FirmwarePanelView&) const = default;
};

struct FirmwareAreaView {
    enum class Kind : std::uint8_t { AllDevices, Panel, Hint };
    Kind kind = Kind::Hint;
    std::string hint;         // Hint: a small muted text
    FirmwarePanelView panel;  // Panel
    // The bootloader banner under the panel, with the MAC its button passes.
    std::optional<client::MacAddress> banner;
    bool operator==(const FirmwareAreaView&) const = default;
};

// The label of a running firmware step: the verb, then the version being installed, then
// "({} of {})" for an update of several steps.
std::string phase_label(const std::optional<PendingUpdate>& pending, std::string_view verb);
// "Install Update" for up to one step, "Install Updates" for more.
std::string install_label(std::size_t steps);
// For two or more steps: "It takes {} updates: {}. ..." with the versions joined by ", then ".
std::optional<std::string> plan_note(const std::vector<releases::Release>& steps);
// The notes of the steps that have them, newest first: one alone as it is; several each under a
// "## {version}" heading, joined by a blank line. None when no step has notes.
std::optional<std::string> merged_release_notes(const std::vector<releases::Release>& steps);
// The bootloader bar: written divided by the larger of total and 1.
float bootloader_fraction(const BootloaderStep& step);

FirmwarePanelView firmware_panel_view(const DevicePageState& state);
FirmwareAreaView firmware_area_view(const DevicePageState& state);

// --- The Network section -------------------------------------------------------------------------

inline constexpr std::string_view kReadingNetwork = "Reading the network settings...";
inline constexpr std::string_view kApModeOption = "Run its own access point";
inline constexpr std::string_view kStationModeOption = "Join a network";
inline constexpr std::string_view kJoinNote =
    "If it can't join the network within 30 seconds, it runs its own access point as well, and "
    "keeps trying.";
inline constexpr std::string_view kJoinWarning =
    "Anything on that network can connect to the Korvane and use it, as being on the network is "
    "what lets it in. Only join a network you trust, such as your own, not a shared or public "
    "one.";
inline constexpr std::string_view kSavedNote =
    "Saved. The device goes by these from its next start.";

// An input of the form: element id, label, placeholder, and whether the text is hidden.
struct NetworkField {
    NetworkInput input;
    std::string_view id;
    std::string_view label;  // the name and access-point password labels may add " (default)"
    std::string_view placeholder;
    bool masked;
};
inline constexpr NetworkField kNameField{NetworkInput::Name, "network-name", "Name", "Its name",
                                         false};
inline constexpr NetworkField kApPasswordField{NetworkInput::AccessPointPassword,
                                               "network-ap-password", "Access point password",
                                               "8 to 63 characters", true};
inline constexpr NetworkField kSsidField{NetworkInput::Ssid, "network-ssid", "Network",
                                         "The network's name", false};
inline constexpr NetworkField kStationPasswordField{NetworkInput::StationPassword,
                                                    "network-password", "Network password",
                                                    "None for an open network", true};

// An input as drawn: its label, which is also its accessible name, and the text it takes
// whenever the form's `revision` moves (in between it keeps what the user typed).
struct NetworkInputView {
    std::string label;
    std::string text;
    bool operator==(const NetworkInputView&) const = default;
};

struct NetworkFormView {
    std::string code;
    NetworkInputView name;         // "Name" or "Name (default)"
    NetworkInputView ap_password;  // "Access point password", with " (default)"
    client::WifiMode mode = client::WifiMode::AccessPoint;  // the selected option
    bool station_fields = false;        // the Network inputs, the note and the warning
    NetworkInputView ssid;              // "Network"
    NetworkInputView station_password;  // "Network password"
    std::string wifi_now;               // "Wi-Fi now"
    std::optional<std::string> error;   // "✗ {}"
    bool saved = false;                 // the Saved note with Restart Now
    bool enabled = true;                // every input, the options and every button
    // Moves whenever new settings arrived.
    std::uint64_t revision = 0;
    bool operator==(const NetworkFormView&) const = default;
};

struct NetworkView {
    enum class Kind : std::uint8_t { Reading, ReadFailed, Form };
    Kind kind = Kind::Reading;
    std::string line;  // Reading: the busy line; ReadFailed: "✗ {}"
    NetworkFormView form;
    bool operator==(const NetworkView&) const = default;
};

// The label of an input, as shown and as its accessible name.
std::string network_label(const NetworkField& field, const client::NetworkSettings& settings);
// None when the page shows no Network section.
std::optional<NetworkView> network_view(const DevicePageState& state);

// --- The page ------------------------------------------------------------------------------------

struct DevicePageView {
    DeviceHeaderView header;
    FirmwareAreaView firmware;
    std::optional<NetworkView> network;
    bool operator==(const DevicePageView&) const = default;
};

DevicePageView device_page_view(const DevicePageState& state);

}  // namespace korvane::app
