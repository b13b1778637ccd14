// What the Device page shows for a state of the DeviceController: tables of states and the texts of
// each section, without a display.

#include "korvane/app/device_view.hpp"

#include "korvane/app/device_list.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace korvane::app {
namespace {

using client::WifiMode;

// Hand-builds device states and passes them to view functions such as device_header_view,
// firmware_panel_view and network_view, then compares what they return with expectations written
// beside each state. The helpers at the top make the inputs: devices, connection states and
// releases. For the header and the firmware panel, lines() flattens the optional pieces of a view
// into strings, so one comparison covers which pieces are present, their order, tone and disabled
// state. The other views are compared field by field. The devices shared by the tests are
// constants, so no test depends on another having run first.
client::UsbDevice usb_device(std::uint64_t id, std::optional<std::string> serial,
                             std::vector<std::uint8_t> ports) {
    client::UsbDevice d;
    d.info.id = id;
    // Part of the expected port texts: bus "1" with ports {3, 1} is shown as "port 1-3.1".
    // DeviceOrder overwrites it, since it needs several buses.
    d.info.bus_id = "1";
    d.info.ports = std::move(ports);
    d.info.serial_number = std::move(serial);
    return d;
}

// Expected texts rely on these exact values: the page shows the serial up to its first dash
// ("1b4e28ba") and the port path, so changing either means changing the tables below.
const client::UsbDevice kFirst = usb_device(11, "1b4e28ba-2fa1-51d2-883f-0016d3cca427", {2});
// Two ports stand for a device behind a hub, which covers the dotted form of the port path.
const client::UsbDevice kSecond = usb_device(12, "6fa459ea-ee8a-5ca4-894e-db77e160355e", {3, 1});
// Without a serial the header falls back to the port, "Port 1-4", as the device's name.
const client::UsbDevice kNoSerial = usb_device(13, std::nullopt, {4});
// The parse result is dereferenced without a check while the constants are initialised, so the
// text has to stay a valid MAC address.
const client::MacAddress kMac = *client::MacAddress::parse("02:4b:56:00:00:07");

// Connects to the given device with firmware 1.4.2, the version the header's detail line repeats.
// Passing an offer is what lets firmware_area_view show its banner; left out, no banner appears in
// any phase tested here.
DeviceState connected_to(const client::UsbDevice& usb,
                         std::optional<client::MacAddress> offer = std::nullopt) {
    return DeviceState{DeviceState::Connected{
        ConnectedDevice{releases::DeviceFirmware{"1.4.2", 2, 3}, usb, offer}}};
}

// Without a message the header shows its own prompt for the number of plugged devices; with one,
// that message replaces the prompt and takes the danger tone.
DeviceState not_connected(std::optional<std::string> message = std::nullopt) {
    return DeviceState{DeviceState::NotConnected{std::move(message)}};
}

// Sets only the version and the notes; the other fields keep their defaults, so two releases made
// with the same arguments compare equal, which the plan comparison below needs.
releases::Release release(std::string version, std::optional<std::string> notes = std::nullopt) {
    releases::Release r;
    r.version = std::move(version);
    r.release_notes = std::move(notes);
    return r;
}

std::string tone_name(Tone tone) {
    // Has no default branch, so a compiler that warns about unhandled enumerators points here when
    // a tone is added. The "?" after it is reached only by a value outside those listed.
    switch (tone) {
        case Tone::Normal:
            return "normal";
        case Tone::Success:
            return "success";
        case Tone::Muted:
            return "muted";
        case Tone::Warning:
            return "warning";
        case Tone::Danger:
            return "danger";
    }
    return "?";
}

// Puts the tone next to the text, as in "Connected [success]", so a right text in the wrong tone
// still fails the comparison.
std::string line(const ToneText& t) {
    return fmt::format("{} [{}]", t.text, tone_name(t.tone));
}

// The header, one line per shown piece, top to bottom and left to right.
std::vector<std::string> lines(const DeviceHeaderView& h) {
    // The order of these checks is the order the expected lists have to follow. A piece added to
    // the view stays untested by the tables until it gets a line here.
    std::vector<std::string> out;
    if (h.busy) out.push_back("busy " + *h.busy);
    if (h.status) out.push_back("status " + line(*h.status));
    if (h.detail) out.push_back("detail " + *h.detail);
    if (h.connect) out.push_back("button connect");
    if (h.device_buttons) {
        // The suffix appears only when the buttons are shown but cannot be pressed, which keeps
        // "hidden" and "disabled" apart in the expected lines.
        out.push_back(std::string("buttons identify, disconnect") +
                      (h.device_buttons_enabled ? "" : " (disabled)"));
    }
    if (h.message) out.push_back("message " + line(*h.message));
    if (h.chooser) {
        std::string rows = fmt::format("{}", fmt::join(h.chooser->rows, " | "));
        // The selection is an index into the rows, counted from 0, and may be absent. With two
        // devices listed, 0 and 1 are the devices and 2 is "All devices".
        std::string selected =
            h.chooser->selected ? fmt::format("{}", *h.chooser->selected) : std::string("none");
        out.push_back(fmt::format("chooser {} selected {}{}", rows, selected,
                                  h.chooser->enabled ? "" : " (disabled)"));
    }
    return out;
}

// The panel, one line per shown piece, top to bottom.
std::vector<std::string> lines(const FirmwarePanelView& p) {
    // Leaves out the view's plan and wide_gap, which therefore have a test of their own.
    std::vector<std::string> out;
    // The medium mark is printed only along with a headline; the flag set without one would go
    // unnoticed here.
    if (p.headline)
        out.push_back("headline " + line(*p.headline) + (p.headline_medium ? " medium" : ""));
    // The view holds one button and a flag for its place. It is printed either here, beside the
    // headline, or further down below the notes, never in both places, so the expected line also
    // proves the position.
    if (p.button && p.button_in_row)
        out.push_back("row button " + p.button->id + " " + p.button->label);
    if (p.notes) out.push_back("notes " + p.notes->title);
    if (p.busy) out.push_back("busy " + *p.busy);
    if (p.progress) {
        // Prints both the percent text and the bar's number, so a label and a bar that disagree
        // show up: half way reads "50% bar 50".
        out.push_back(fmt::format("progress {} {} {} bar {}", p.progress->id, p.progress->label,
                                  p.progress->percent, p.progress->value));
    }
    if (p.note) out.push_back("note " + line(*p.note));
    if (p.button && !p.button_in_row)
        out.push_back("button " + p.button->id + " " + p.button->label);
    if (p.keep_plugged_in) out.push_back("keep plugged in");
    return out;
}

// Covers the header for the plugged devices, the connection state and the running phase in
// combination. In these rows the chooser comes with two plugged devices, or with all_devices set
// even when nothing is plugged in; a single device gets none.
TEST(DeviceHeader, ByStateAndPluggedDevices) {
    struct Case {
        const char* what;
        DevicePageState state;
        std::vector<std::string> shown;
    };
    const std::string several =
        "message Several Korvanes are plugged in. Choose one to connect to, or all of them to "
        "update them together. [muted]";
    // Ends right before the selected index, so each case appends its own: "none", "1", "2", or "0
    // (disabled)" while the choice is locked.
    const std::string chooser_rows =
        "chooser 1b4e28ba (port 1-2) | 6fa459ea (port 1-3.1) | All devices selected ";
    const std::string connected_note =
        "message Disconnect to let other apps, such as J2534 software, use it. [muted]";
    // Fields a row doesn't name keep the state's defaults. Rows that expect usable identify and
    // disconnect buttons have to set requests_allowed; the downloading and request rows leave it
    // out and expect them disabled. The row for an unplugged device whose step is still ending
    // expects no connect button, although the status says "Not connected". In the row whose
    // connected device has left the list, the details still come from the connection and the
    // chooser selects nothing.
    const Case cases[] = {
        {"no device",
         {},
         {"status Not connected [muted]", "button connect",
          "message Plug in your Korvane to get started. [muted]"}},
        {"one device plugged",
         {.devices = {kFirst}},
         {"status Not connected [muted]", "button connect",
          "message A Korvane is plugged in. Connect to check its firmware. [muted]"}},
        {"two devices plugged, none chosen",
         {.devices = {kFirst, kSecond}},
         {"status Not connected [muted]", "button connect", several, chooser_rows + "none"}},
        {"an open failure",
         {.devices = {kFirst},
          .device_state = not_connected("No Korvane found. Check the USB cable and try again.")},
         {"status Not connected [muted]", "button connect",
          "message No Korvane found. Check the USB cable and try again. [danger]"}},
        {"connecting",
         {.devices = {kFirst}, .device_state = DeviceState{DeviceState::Connecting{}}},
         {"busy Connecting..."}},
        {"a device let go, its link still being shut down",
         {.devices = {kFirst}, .letting_go = true},
         {"busy Disconnecting..."}},
        {"the step of a device that was unplugged, still ending",
         {.devices = {kFirst}, .phase = phase::Writing{0.5f}, .choice_enabled = false},
         {"status Not connected [muted]",
          "message A Korvane is plugged in. Connect to check its firmware. [muted]"}},
        {"connected, one plugged",
         {.devices = {kFirst}, .device_state = connected_to(kFirst), .requests_allowed = true},
         {"status Connected [success]", "detail 1b4e28ba \u00b7 Firmware 1.4.2",
          "buttons identify, disconnect", connected_note}},
        {"connected to the second of two",
         {.devices = {kFirst, kSecond},
          .device_state = connected_to(kSecond),
          .requests_allowed = true},
         {"status Connected [success]", "detail 6fa459ea \u00b7 Firmware 1.4.2",
          "buttons identify, disconnect", connected_note, chooser_rows + "1"}},
        {"connected to a device without a UUID",
         {.devices = {kNoSerial},
          .device_state = connected_to(kNoSerial),
          .requests_allowed = true},
         {"status Connected [success]", "detail Port 1-4 \u00b7 Firmware 1.4.2",
          "buttons identify, disconnect", connected_note}},
        {"connected to a device the list no longer holds",
         {.devices = {kFirst, kSecond},
          .device_state = connected_to(kNoSerial),
          .requests_allowed = true},
         {"status Connected [success]", "detail Port 1-4 \u00b7 Firmware 1.4.2",
          "buttons identify, disconnect", connected_note, chooser_rows + "none"}},
        {"downloading a firmware step",
         {.devices = {kFirst, kSecond},
          .device_state = connected_to(kFirst),
          .phase = phase::Downloading{0.25f},
          .choice_enabled = false},
         {"status Connected [success]", "detail 1b4e28ba \u00b7 Firmware 1.4.2",
          "buttons identify, disconnect (disabled)", connected_note,
          chooser_rows + "0 (disabled)"}},
        {"a device request running",
         {.devices = {kFirst}, .device_state = connected_to(kFirst), .request_in_flight = true},
         {"status Connected [success]", "detail 1b4e28ba \u00b7 Firmware 1.4.2",
          "buttons identify, disconnect (disabled)", connected_note}},
        {"restarting",
         {.devices = {kFirst}, .device_state = DeviceState{DeviceState::Restarting{}}},
         {"busy Waiting for the device to restart..."}},
        {"all devices",
         {.devices = {kFirst, kSecond}, .all_devices = true},
         {"status All devices [success]", "detail 2 plugged in", chooser_rows + "2"}},
        {"all devices, none plugged",
         {.all_devices = true},
         {"status All devices [muted]", "detail 0 plugged in", "chooser All devices selected 0"}},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row, each
    // named by its description.
    for (const auto& c : cases) {
        EXPECT_EQ(lines(device_header_view(c.state)), c.shown) << c.what;
    }
}

// Covers which of the three kinds the section takes, the hint's text, and whether the bootloader
// banner is offered. An Updated, Failed or Bootloader phase keeps the panel up even with no device
// connected, so its outcome or progress stays visible.
TEST(FirmwareArea, WhatTheSectionHoldsByStateAndPhase) {
    struct Case {
        const char* what;
        DevicePageState state;
        // An empty hint is part of the expectation: kinds other than Hint must leave the text
        // blank.
        FirmwareAreaView::Kind kind;
        std::string hint;
        // Expected only for a connected device that carries an offer, while nothing else uses the
        // link: a pending update, a request in flight or a writing phase each hide the banner.
        bool banner;
    };
    using Kind = FirmwareAreaView::Kind;
    // The second value is the version the texts name, and the numbers are the step and the step
    // count. With step 1 of 3, the hint names 1.2.0 and announces that another update follows.
    const PendingUpdate first_of_three{"1.4.0", "1.2.0", 1, 3};
    // Step 3 of 3 has nothing after it, so the hint stops at "Restarting into 1.4.0..." and
    // promises no further update.
    const PendingUpdate last_of_three{"1.4.0", "1.4.0", 3, 3};
    const Case cases[] = {
        {"no device", {}, Kind::Hint, "Connect a device to check for updates.", false},
        {"updated, and let go", {.phase = phase::Updated{"1.4.0"}}, Kind::Panel, "", false},
        {"a bootloader update that failed, the device in boot mode",
         {.phase = phase::Failed{"Bootloader update failed: Writing the bootloader failed"}},
         Kind::Panel,
         "",
         false},
        {"waiting between two steps of three",
         {.device_state = DeviceState{DeviceState::Restarting{}}, .pending_update = first_of_three},
         Kind::Hint,
         "Restarting into 1.2.0. The next update starts once the device is back.",
         false},
        {"reopening after the last step",
         {.device_state = DeviceState{DeviceState::Connecting{}}, .pending_update = last_of_three},
         Kind::Hint,
         "Restarting into 1.4.0...",
         false},
        {"restarting with no update",
         {.device_state = DeviceState{DeviceState::Restarting{}}},
         Kind::Hint,
         "Waiting for the device...",
         false},
        {"connected", {.device_state = connected_to(kFirst)}, Kind::Panel, "", false},
        {"connected with an older bootloader, an update available",
         {.device_state = connected_to(kFirst, kMac),
          .phase = phase::Available{{release("1.4.0")}}},
         Kind::Panel,
         "",
         true},
        {"... while checking",
         {.device_state = connected_to(kFirst, kMac), .phase = phase::Checking{}},
         Kind::Panel,
         "",
         true},
        {"... after a failure",
         {.device_state = connected_to(kFirst, kMac), .phase = phase::Failed{"x"}},
         Kind::Panel,
         "",
         true},
        {"... between two steps, the update holding the link",
         {.device_state = connected_to(kFirst, kMac), .pending_update = first_of_three},
         Kind::Panel,
         "",
         false},
        {"... while a device request holds the link",
         {.device_state = connected_to(kFirst, kMac),
          .phase = phase::Available{{release("1.4.0")}},
          .request_in_flight = true},
         Kind::Panel,
         "",
         false},
        {"... while the bootloader update runs",
         {.device_state = DeviceState{DeviceState::Restarting{}},
          .phase = phase::Bootloader{BootloaderStep::restarting_into_boot()}},
         Kind::Panel,
         "",
         false},
        {"... while a firmware step writes",
         {.device_state = connected_to(kFirst, kMac), .phase = phase::Writing{0.5f}},
         Kind::Panel,
         "",
         false},
        {"all devices",
         {.device_state = connected_to(kFirst), .all_devices = true},
         Kind::AllDevices,
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareAreaView area = firmware_area_view(c.state);
        EXPECT_EQ(area.kind, c.kind);
        EXPECT_EQ(area.hint, c.hint);
        EXPECT_EQ(area.banner.has_value(), c.banner);
        if (c.banner) {
            // The banner holds the MAC address itself and not just a flag, so it has to be the one
            // from the connected device's offer.
            EXPECT_EQ(*area.banner, kMac) << "the MAC the button passes";
        }
    }
}

// Runs the panel through the phases with a connected device, varying only the pending update and
// the channel. The pending update decides whether a label names a version and a step count; the
// channel matters for the note about firmware newer than the channel's.
TEST(FirmwarePanel, EveryPhase) {
    struct Case {
        const char* what;
        FirmwarePhase phase;
        std::optional<PendingUpdate> pending;
        Channel channel;
        std::vector<std::string> shown;
    };
    // Expected from downloading to finalizing and in each bootloader step, and absent once the
    // update has ended, failed or not yet started.
    const std::string keep = "keep plugged in";
    const PendingUpdate second_of_three{"1.4.0", "1.3.0", 2, 3};
    // A single-step update: its version is named, but no "(1 of 1)" is added.
    const PendingUpdate only{"1.3.0", "1.3.0", 1, 1};
    // Idle shows the check button only when no update is pending; between two steps the panel is
    // empty, as the next step starts by itself. With a plan, the headline and the notes title take
    // the last step's version, and more than one step turns the button into "Install Updates". An
    // empty plan must still draw, so its headline has two spaces where the version would be. For
    // the bootloader, 3 of 12 gives 25%, and 0 of 0 gives 0% instead of dividing by zero.
    const Case cases[] = {
        {"idle", phase::Idle{}, {}, Channel::Stable, {"button check-updates Check for Updates"}},
        {"idle between two steps, the next one not yet checked",
         phase::Idle{},
         second_of_three,
         Channel::Stable,
         {}},
        {"checking", phase::Checking{}, {}, Channel::Stable, {"busy Checking for updates..."}},
        {"up to date",
         phase::UpToDate{},
         {},
         Channel::Stable,
         {"headline \u2713 Up to date [success]", "row button check-updates Check Again"}},
        {"ahead of the channel",
         phase::UpToDate{"2.1.0"},
         {},
         Channel::Beta,
         {"headline \u2713 Up to date [success]", "row button check-updates Check Again",
          "note This device runs newer firmware than Beta (2.1.0), and will update once Beta "
          "passes it. [muted]"}},
        {"one step available",
         phase::Available{{release("1.4.0")}},
         {},
         Channel::Stable,
         {"headline Version 1.4.0 is available [normal] medium",
          "button start-update Install Update"}},
        {"three steps with notes",
         phase::Available{{release("1.2.0", "a"), release("1.3.0"), release("1.4.0", "c")}},
         {},
         Channel::Stable,
         {"headline Version 1.4.0 is available [normal] medium", "notes Firmware 1.4.0",
          "note It takes 3 updates: 1.2.0, then 1.3.0, then 1.4.0. The device restarts after "
          "each, and the next one starts by itself. [muted]",
          "button start-update Install Updates"}},
        {"an empty plan",
         phase::Available{},
         {},
         Channel::Stable,
         {"headline Version  is available [normal] medium", "button start-update Install Update"}},
        {"downloading step 2 of 3",
         phase::Downloading{0.5f},
         second_of_three,
         Channel::Stable,
         {"progress download-progress Downloading 1.3.0 (2 of 3) 50% bar 50", keep}},
        {"downloading the only step",
         phase::Downloading{0.5f},
         only,
         Channel::Stable,
         {"progress download-progress Downloading 1.3.0 50% bar 50", keep}},
        {"downloading with no update on record",
         phase::Downloading{0.0f},
         {},
         Channel::Stable,
         {"progress download-progress Downloading 0% bar 0", keep}},
        {"writing step 2 of 3",
         phase::Writing{0.384f},
         second_of_three,
         Channel::Stable,
         {"progress write-progress Writing 1.3.0 (2 of 3) 38% bar 38", keep}},
        {"finalizing",
         phase::Finalizing{},
         only,
         Channel::Stable,
         {"busy Finalizing update...", keep}},
        {"updated",
         phase::Updated{"1.4.0"},
         {},
         Channel::Stable,
         {"headline \u2713 Updated to 1.4.0 [success]",
          "note Disconnected, so other apps, such as J2534 software, can use it. Connect again "
          "to check for updates. [muted]"}},
        {"unavailable",
         phase::Unavailable{"This release is not for this device's hardware."},
         {},
         Channel::Stable,
         {"note This release is not for this device's hardware. [warning]",
          "button check-updates Check Again"}},
        {"restarting into boot mode",
         phase::Bootloader{BootloaderStep::restarting_into_boot()},
         {},
         Channel::Stable,
         {"busy Restarting into boot mode...", keep}},
        {"writing the bootloader",
         phase::Bootloader{BootloaderStep::writing(3, 12)},
         {},
         Channel::Stable,
         {"progress bootloader-progress Writing the bootloader 25% bar 25", keep}},
        {"writing the bootloader, 0 of 0",
         phase::Bootloader{BootloaderStep::writing(0, 0)},
         {},
         Channel::Stable,
         {"progress bootloader-progress Writing the bootloader 0% bar 0", keep}},
        {"restarting after the bootloader",
         phase::Bootloader{BootloaderStep::restarting()},
         {},
         Channel::Stable,
         {"busy Restarting...", keep}},
        {"checking the bootloader",
         phase::Bootloader{BootloaderStep::checking()},
         {},
         Channel::Stable,
         {"busy Checking the bootloader...", keep}},
        {"failed",
         phase::Failed{"Update failed: The connection to the device closed"},
         {},
         Channel::Stable,
         {"note \u2717 Update failed: The connection to the device closed [danger]",
          "button retry Retry"}},
    };
    for (const auto& c : cases) {
        // The device stays connected in each row, so a difference between rows comes from the
        // phase, the pending update or the channel alone.
        DevicePageState state{.device_state = connected_to(kFirst),
                              .phase = c.phase,
                              .pending_update = c.pending,
                              .channel = c.channel};
        EXPECT_EQ(lines(firmware_panel_view(state)), c.shown) << c.what;
    }
}

// The view has to keep its own copy of the plan. If it referred to the state, a plan arriving
// after the panel was drawn would make the button install something other than the versions on
// screen.
TEST(FirmwarePanel, TheInstallButtonCarriesThePlanAsDrawn) {
    std::vector<releases::Release> plan = {release("1.2.0"), release("1.3.0")};
    DevicePageState state{.device_state = connected_to(kFirst), .phase = phase::Available{plan}};
    FirmwarePanelView drawn = firmware_panel_view(state);
    // Replaces the plan after drawing. The comparison below would then find 9.9.9 if the view
    // still looked at the state.
    state.phase = phase::Available{{release("9.9.9")}};
    EXPECT_EQ(drawn.plan, plan);
    // Checked here because lines() doesn't print this flag.
    EXPECT_TRUE(drawn.wide_gap);
}

// Both functions return nothing when there is nothing to say: plan_note for fewer than two steps,
// merged_release_notes when no step has notes.
TEST(FirmwareTexts, ThePlanNoteAndTheMergedReleaseNotes) {
    struct Case {
        const char* what;
        std::vector<releases::Release> steps;
        std::optional<std::string> plan;
        std::optional<std::string> notes;
    };
    // Version headings depend on how many steps have notes, not on how many steps there are. Notes
    // on the middle of three come out bare as "Only this"; notes on the first and last get a "##"
    // heading each, with the last step's first, so the newest changes are read at the top.
    const Case cases[] = {
        {"no steps", {}, {}, {}},
        {"one step without notes", {release("1.4.0")}, {}, {}},
        {"one step with notes", {release("1.4.0", "- Faster")}, {}, "- Faster"},
        {"two steps",
         {release("1.3.0"), release("1.4.0")},
         "It takes 2 updates: 1.3.0, then 1.4.0. The device restarts after each, and the next "
         "one starts by itself.",
         {}},
        {"notes on the first and the last of three",
         {release("1.2.0", "Bridge."), release("1.3.0"), release("1.4.0", "- Faster\n- Fixes")},
         "It takes 3 updates: 1.2.0, then 1.3.0, then 1.4.0. The device restarts after each, and "
         "the next one starts by itself.",
         "## 1.4.0\n\n- Faster\n- Fixes\n\n## 1.2.0\n\nBridge."},
        {"notes on the middle step only",
         {release("1.2.0"), release("1.3.0", "Only this"), release("1.4.0")},
         "It takes 3 updates: 1.2.0, then 1.3.0, then 1.4.0. The device restarts after each, and "
         "the next one starts by itself.",
         "Only this"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plan_note(c.steps), c.plan);
        EXPECT_EQ(merged_release_notes(c.steps), c.notes);
    }
}

// Tests the small text and number helpers directly, at edges that are awkward to reach through a
// whole panel.
TEST(FirmwareTexts, PhaseLabelsAndPercentages) {
    struct Label {
        std::optional<PendingUpdate> pending;
        std::string label;
    };
    // The count is added only when there is more than one step, so 1 of 1 and 0 of 0 both give
    // plain "Writing 1.3.0". With no pending update there is no version to name and the verb
    // stands alone.
    const Label labels[] = {
        {std::nullopt, "Writing"},
        {PendingUpdate{"1.3.0", "1.3.0", 1, 1}, "Writing 1.3.0"},
        {PendingUpdate{"1.3.0", "1.3.0", 0, 0}, "Writing 1.3.0"},
        {PendingUpdate{"1.4.0", "1.3.0", 2, 3}, "Writing 1.3.0 (2 of 3)"},
    };
    for (const auto& l : labels) EXPECT_EQ(phase_label(l.pending, "Writing"), l.label);

    // Percentages are rounded to the nearest whole number, not cut off: 0.004 is 0.4% and gives
    // "0%", 0.006 is 0.6% and gives "1%". It follows that 0.996 already reads "100%" before the
    // work is complete.
    const std::pair<float, const char*> percents[] = {
        {0.0f, "0%"},
        {0.004f, "0%"},
        {0.006f, "1%"},
        {0.5f, "50%"},
        {3840.0f / 10000.0f, "38%"},
        {0.996f, "100%"},
        {1.0f, "100%"},
    };
    for (const auto& [fraction, text] : percents)
        EXPECT_EQ(percent_text(fraction), text) << fraction;

    // A total of 0 is replaced by 1 before dividing, so 0 of 0 is 0. The result isn't limited to
    // 1, as 5 of 0 giving 5 shows.
    EXPECT_EQ(bootloader_fraction(BootloaderStep::writing(0, 0)), 0.0f);
    EXPECT_EQ(bootloader_fraction(BootloaderStep::writing(5, 0)), 5.0f) << "divided by 1";
    EXPECT_EQ(bootloader_fraction(BootloaderStep::writing(23, 23)), 1.0f);
}

// --- The Network section -------------------------------------------------------------------------

client::NetworkSettings network(WifiMode mode = WifiMode::AccessPoint) {
    client::NetworkSettings s;
    // The first character sits in the lowest byte: 'K' is 0x4B and '2' is 0x32, so the value is
    // 0x3237564B and the form shows it as "KV72".
    s.code = *client::ShortCode::from_wire('K' | 'V' << 8 | '7' << 16 | '2' << 24);
    s.name = "Garage";
    s.name_is_default = true;
    s.ap_password = "korvane-000007";
    s.ap_password_is_default = false;
    s.wifi_mode = mode;
    s.station_state = client::StationState::AccessPoint;
    return s;
}

// The section appears only while the device is connected, its owner equals the chosen address, and
// no firmware or bootloader step is using the link. Which kind it takes then depends on the
// settings and the notice.
TEST(NetworkSection, WhenItShowsAndWhat) {
    const auto owner = client::DeviceAddress::from_usb(kFirst);
    const auto other = client::DeviceAddress::from_usb(kSecond);
    // Without settings the section is either still reading or, if a notice is present, has failed
    // to read. Inputs and a nonzero revision are filled in only together with settings.
    auto section = [&](std::optional<client::NetworkSettings> settings,
                       std::optional<std::string> notice = std::nullopt) {
        NetworkSection s;
        s.owner = owner;
        s.device_settings = std::move(settings);
        s.notice = std::move(notice);
        s.revision = s.device_settings ? 4 : 0;
        if (s.device_settings) s.inputs = NetworkInputs{"Garage", "korvane-000007", "", ""};
        return s;
    };
    // Starts from a state in which the section is shown. The hidden cases below each change one
    // thing in it, so a failure points at that one condition.
    auto state = [&](NetworkSection s) {
        return DevicePageState{
            .device_state = connected_to(kFirst), .chosen_address = owner, .network = std::move(s)};
    };
    struct Case {
        const char* what;
        DevicePageState state;
        std::optional<NetworkView::Kind> kind;  // none: no section
        std::string line;
    };
    DevicePageState not_connected_state = state(section(network()));
    not_connected_state.device_state = not_connected();
    DevicePageState other_owner = state(section(network()));
    other_owner.chosen_address = other;
    DevicePageState writing = state(section(network()));
    writing.phase = phase::Writing{0.5f};
    DevicePageState bootloader = state(section(network()));
    bootloader.phase = phase::Bootloader{BootloaderStep::checking()};
    DevicePageState no_addresses = state(section(std::nullopt));
    // Clears both addresses, and two empty optionals compare equal. The section must therefore
    // stay visible for a device that has no address, rather than count as another device's.
    no_addresses.chosen_address.reset();
    no_addresses.network.owner.reset();
    const Case cases[] = {
        {"not connected", not_connected_state, {}, ""},
        {"another device's section", other_owner, {}, ""},
        {"a firmware step writes", writing, {}, ""},
        {"the bootloader is written", bootloader, {}, ""},
        {"reading", state(section(std::nullopt)), NetworkView::Kind::Reading,
         "Reading the network settings..."},
        {"no address on either side counts as the same", no_addresses, NetworkView::Kind::Reading,
         "Reading the network settings..."},
        {"the read failed", state(section(std::nullopt, "The received frame was invalid")),
         NetworkView::Kind::ReadFailed, "\u2717 The received frame was invalid"},
        {"the form", state(section(network())), NetworkView::Kind::Form, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto view = network_view(c.state);
        // Has to end the test on a mismatch, because the lines below dereference both optionals.
        // Rows that expect no section stop at the continue.
        ASSERT_EQ(view.has_value(), c.kind.has_value());
        if (!view) continue;
        EXPECT_EQ(view->kind, *c.kind);
        EXPECT_EQ(view->line, c.line);
        // The whole page must carry the very same section, so that device_page_view can't apply
        // conditions of its own that differ from network_view's.
        EXPECT_EQ(device_page_view(c.state).network, view);
    }
}

// Shows where each part of the form comes from: the field texts from the inputs, the "(default)"
// labels and the present Wi-Fi state from the device's settings, and the mode from the choice if
// there is one.
TEST(NetworkSection, TheForm) {
    const auto owner = client::DeviceAddress::from_usb(kFirst);
    auto form_of = [&](client::NetworkSettings settings, std::optional<WifiMode> chosen,
                       std::optional<std::string> notice, bool saved, bool in_flight) {
        DevicePageState state{.device_state = connected_to(kFirst), .chosen_address = owner};
        state.network.owner = owner;
        state.network.device_settings = std::move(settings);
        state.network.chosen_mode = chosen;
        state.network.notice = std::move(notice);
        state.network.saved = saved;
        state.network.revision = 7;
        // The password differs from the one in the device's settings on purpose: the form must
        // show what was typed and not overwrite it with the value read.
        state.network.inputs = NetworkInputs{"Garage", "typed", "Home", "secret"};
        state.request_in_flight = in_flight;
        // Kept opposite to request_in_flight, so the two fields never contradict each other in a
        // test state.
        state.requests_allowed = !in_flight;
        // The lambda returns by value, so the form is copied out before the temporary view is
        // destroyed.
        return network_view(state)->form;
    };
    {
        SCOPED_TRACE("access point, the name the default one");
        NetworkFormView f = form_of(network(), std::nullopt, std::nullopt, false, false);
        EXPECT_EQ(f.code, "KV72");
        EXPECT_EQ(f.name, (NetworkInputView{"Name (default)", "Garage"}));
        EXPECT_EQ(f.ap_password, (NetworkInputView{"Access point password", "typed"}));
        // The network fields keep their contents even while the access-point mode hides them, so
        // switching modes doesn't lose what was typed.
        EXPECT_EQ(f.ssid, (NetworkInputView{"Network", "Home"}));
        EXPECT_EQ(f.station_password, (NetworkInputView{"Network password", "secret"}));
        EXPECT_EQ(f.mode, WifiMode::AccessPoint);
        EXPECT_FALSE(f.station_fields);
        EXPECT_EQ(f.wifi_now, "Running its access point");
        EXPECT_FALSE(f.error);
        EXPECT_FALSE(f.saved);
        EXPECT_TRUE(f.enabled);
        // Passed through unchanged from the section.
        EXPECT_EQ(f.revision, 7u);
    }
    {
        SCOPED_TRACE("Station chosen on a device in access-point mode, after a refused save");
        client::NetworkSettings s = network();
        s.name_is_default = false;
        s.ap_password_is_default = true;
        // The chosen Station mode wins over the device's own access-point mode and brings up the
        // station fields before anything is saved. The error and the saved flag are both set, and
        // neither may suppress the other.
        NetworkFormView f = form_of(s, WifiMode::Station, "The name is empty", true, true);
        EXPECT_EQ(f.name.label, "Name");
        EXPECT_EQ(f.ap_password.label, "Access point password (default)");
        EXPECT_EQ(f.mode, WifiMode::Station);
        EXPECT_TRUE(f.station_fields);
        EXPECT_EQ(f.error, "\u2717 The name is empty");
        EXPECT_TRUE(f.saved);
        EXPECT_FALSE(f.enabled) << "while a request runs";
    }
    {
        SCOPED_TRACE("a device joined to a network, the choice left to it");
        client::NetworkSettings s = network(WifiMode::Station);
        // A joined device reports its network and address, and the text is built from both.
        s.station = client::StationSettings{"Home", "home-pass1"};
        s.station_state = client::StationState::Joined;
        s.station_ip = client::Ipv4Address{192, 168, 1, 20};
        // With no choice made, the mode comes from the device, so the station fields show without
        // the user having picked Station.
        NetworkFormView f = form_of(s, std::nullopt, std::nullopt, false, false);
        EXPECT_TRUE(f.station_fields);
        EXPECT_EQ(f.wifi_now, "On Home at 192.168.1.20");
        // Has neither station settings nor an address, so the joining text must not depend on
        // them.
        client::NetworkSettings joining = network(WifiMode::Station);
        joining.station_state = client::StationState::Joining;
        EXPECT_EQ(form_of(joining, std::nullopt, std::nullopt, false, false).wifi_now,
                  "Joining the network");
    }
}

// The boards in the order every page shows them: by bus (as a number), then the hub ports from
// the root, whatever order the USB layer listed them in.
TEST(DeviceOrder, ByBusThenPortPath) {
    // Gives the devices no serial, leaving the bus and the ports as the only things that tell them
    // apart besides the id.
    auto at = [](std::uint64_t id, std::string bus, std::vector<std::uint8_t> ports) {
        client::UsbDevice d = usb_device(id, std::nullopt, std::move(ports));
        d.info.bus_id = std::move(bus);
        return d;
    };
    // Bus "10" against "2" tells a numeric comparison from a text one, which would put "10" first.
    // On bus 2, {1} comes before {1, 5} because a hub's own port precedes those behind it, and {3}
    // follows both.
    const std::vector<client::UsbDevice> listed = {
        at(1, "10", {1}), at(2, "2", {3}), at(3, "2", {1, 5}), at(4, "2", {1}), at(5, "1", {4, 2}),
    };
    std::vector<std::uint64_t> ids;
    for (const auto& d : by_port(listed)) ids.push_back(d.info.id);
    // The expected order is the exact reverse of the listing, so neither an untouched list nor one
    // sorted by id could pass.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace korvane::app
