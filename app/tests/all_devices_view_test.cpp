// What the all-devices page shows for its rows and its states, from plain rows.

#include "korvane/app/all_devices_view.hpp"

#include <gtest/gtest.h>

namespace app = korvane::app;
namespace phase = korvane::app::phase;
namespace row = korvane::app::row;
using korvane::releases::Channel;
using korvane::releases::Release;
using Line = korvane::app::RowStatusLine;
using Kind = korvane::app::RowStatusLine::Kind;
using app::Tone;

namespace {

// Builds the step list that an Available row carries, with just the version filled in. Order
// matters: plan({"1.2.0", "1.3.0"}) must read as "Version 1.3.0 is available, through 1.2.0", so
// the last entry is the target and the ones before it are stops on the way.
std::vector<Release> plan(std::initializer_list<const char*> versions) {
    std::vector<Release> steps;
    for (const char* v : versions) {
        Release r;
        r.version = v;
        steps.push_back(std::move(r));
    }
    return steps;
}

// The bus "1" and the ports 2 and 3 are fixed here because the fallback location "Port 1-2.3" is
// spelled from them. The serial stays a parameter, since its form decides whether that fallback is
// used.
korvane::client::UsbDevice device(std::optional<std::string> serial) {
    korvane::client::UsbDevice d;
    d.info.bus_id = "1";
    d.info.ports = {2, 3};
    d.info.serial_number = std::move(serial);
    return d;
}

// The serial is a UUID, so a row built here is located by its first group, "1b4e28ba". Passing
// nullopt as firmware stands for a version that was not read.
app::DeviceRow a_row(app::DeviceRowStatus status, std::optional<std::string> firmware = "1.0.0") {
    return app::DeviceRow{device("1b4e28ba-2fa1-5d5e-9e0b-0a7e3d8f5c11"), std::move(firmware),
                          std::move(status)};
}

// The members not named here keep their defaults, so comparing a whole line also notices a percent
// or a tone that a busy line should not carry.
Line busy(std::string text) {
    return Line{.kind = Kind::Busy, .text = std::move(text)};
}
Line text(std::string text, Tone tone) {
    return Line{.kind = Kind::Text, .text = std::move(text), .tone = tone};
}
// The percent text and the bar's value are separate members of the line. Both are spelled out, so
// a view that rounds one differently from the other fails the comparison.
Line progress(std::string label, std::string percent, int value) {
    return Line{.kind = Kind::Progress,
                .text = std::move(label),
                .percent = std::move(percent),
                .value = value};
}

TEST(AllDevicesView, EachStatusHasItsLine) {
    struct Case {
        app::DeviceRowStatus status;
        Channel channel;
        Line expected;
    };
    // The fractions pin the rounding to the nearest percent: 0.996 gives 100% and 0.334 gives 33%.
    // The step count shows when there is more than one step, so 2 of 3 prints "(2 of 3)" while 1
    // of 1 prints nothing. An UpToDate row that carries a version names the channel it was checked
    // against, which is why those cases vary the channel.
    const std::vector<Case> cases = {
        {row::Checking{}, Channel::Stable, busy("Checking for updates...")},
        {row::UpToDate{}, Channel::Stable, text("\u2713 Up to date", Tone::Success)},
        {row::UpToDate{"2.0.1"}, Channel::Beta,
         text("\u2713 Up to date, and newer than Beta (2.0.1)", Tone::Success)},
        {row::UpToDate{"3.0.0"}, Channel::Nightly,
         text("\u2713 Up to date, and newer than Nightly (3.0.0)", Tone::Success)},
        {row::Available{}, Channel::Stable, text("An update is available", Tone::Normal)},
        {row::Available{plan({"1.3.0"})}, Channel::Stable,
         text("Version 1.3.0 is available", Tone::Normal)},
        {row::Available{plan({"1.2.0", "1.3.0"})}, Channel::Stable,
         text("Version 1.3.0 is available, through 1.2.0", Tone::Normal)},
        {row::Available{plan({"1.1.0", "1.2.0", "1.3.0"})}, Channel::Stable,
         text("Version 1.3.0 is available, through 1.1.0 and 1.2.0", Tone::Normal)},
        {row::Unavailable{"This release is not for this device's hardware."}, Channel::Stable,
         text("This release is not for this device's hardware.", Tone::Warning)},
        {row::Updating{"1.2.0", phase::Writing{0.5f}, 2, 3}, Channel::Stable,
         progress("Writing 1.2.0 (2 of 3)", "50%", 50)},
        {row::Updating{"1.2.0", phase::Writing{0.5f}, 1, 1}, Channel::Stable,
         progress("Writing 1.2.0", "50%", 50)},
        {row::Updating{"1.1.0", phase::Downloading{0.0f}, 1, 3}, Channel::Stable,
         progress("Downloading 1.1.0 (1 of 3)", "0%", 0)},
        {row::Updating{"1.1.0", phase::Downloading{0.996f}, 1, 1}, Channel::Stable,
         progress("Downloading 1.1.0", "100%", 100)},
        {row::Updating{"1.1.0", phase::Writing{0.334f}, 1, 1}, Channel::Stable,
         progress("Writing 1.1.0", "33%", 33)},
        {row::Updating{"1.2.0", phase::Finalizing{}, 1, 1}, Channel::Stable,
         busy("Finalizing 1.2.0...")},
        {row::Updating{"1.3.0", phase::Finalizing{}, 3, 3}, Channel::Stable,
         busy("Finalizing 1.3.0 (3 of 3)...")},
        {row::Restarting{"1.2.0"}, Channel::Stable, busy("Restarting into 1.2.0...")},
        {row::Updated{"1.3.0"}, Channel::Stable, text("\u2713 Updated to 1.3.0", Tone::Success)},
        {row::Failed{"Update failed: The device did not restart"}, Channel::Stable,
         text("\u2717 Update failed: The device did not restart", Tone::Danger)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The row index is 0 throughout, as it matters to the progress id and not to the status
        // line compared here.
        auto view = app::device_row_view(0, a_row(c.status), c.channel);
        EXPECT_EQ(view.status, c.expected) << "case " << i << ": " << c.expected.text;
    }
}

TEST(AllDevicesView, ARowNamesItsDeviceAndWhatItRuns) {
    // Row index 2 differs from the index 0 used below, so a progress id that ignored the index
    // would be caught: the two rows must give "device-progress-2" and "device-progress-0".
    auto with_id = app::device_row_view(2, a_row(row::Checking{}), Channel::Stable);
    EXPECT_EQ(with_id.location, "1b4e28ba");
    EXPECT_EQ(with_id.firmware, "Firmware 1.0.0");
    EXPECT_EQ(with_id.progress_id, "device-progress-2");

    // No serial number that reads as a UUID: the port; a check that failed before the version
    // was read shows none.
    app::DeviceRow bare{device("not a uuid"), std::nullopt, row::Failed{"x"}};
    auto without = app::device_row_view(0, bare, Channel::Stable);
    EXPECT_EQ(without.location, "Port 1-2.3");
    EXPECT_EQ(without.firmware, std::nullopt);
    EXPECT_EQ(without.progress_id, "device-progress-0");
}

TEST(AllDevicesView, ThePageShowsOneStateAndItsButtons) {
    using PageKind = app::AllDevicesView::Kind;
    // The rows share one serial and one firmware version and differ in status alone, since the
    // page's state and its buttons are what this test is about.
    auto rows = [](std::initializer_list<app::DeviceRowStatus> statuses) {
        std::vector<app::DeviceRow> out;
        for (const auto& s : statuses) out.push_back(a_row(s));
        return out;
    };
    const auto available = row::Available{plan({"1.1.0"})};
    const auto current = row::UpToDate{};
    // The number of running updates is an input of its own, not something counted from the rows
    // here, so a case can combine it freely with the row statuses.
    struct Case {
        const char* name;
        bool refreshing;
        std::optional<std::string> list_error;
        std::vector<app::DeviceRow> rows;
        std::size_t running;
        PageKind kind;
        std::string message;
        std::optional<std::string> update_label;
        std::optional<std::string> check_label;
        bool notice;
    };
    // The update button counts the Available rows: one of three gives "Update 1 Device", three
    // give "Update 3 Devices", and none gives no button. A row still checking hides both buttons,
    // even next to an Available one. A running update hides both as well and brings the notice.
    const std::vector<Case> cases = {
        {"listing, rows kept meanwhile", true, std::nullopt, rows({available}), 0,
         PageKind::Looking, "Looking for devices...", std::nullopt, std::nullopt, false},
        {"listing failed",
         false,
         "Could not look for devices: no bus",
         {},
         0,
         PageKind::ListError,
         "\u2717 Could not look for devices: no bus",
         std::nullopt,
         "Retry",
         false},
        {"no device",
         false,
         std::nullopt,
         {},
         0,
         PageKind::NoDevices,
         "No Korvane is plugged in.",
         std::nullopt,
         std::nullopt,
         false},
        {"one to update", false, std::nullopt, rows({available, current, current}), 0,
         PageKind::Rows, "", "Update 1 Device", "Check Again", false},
        {"three to update", false, std::nullopt, rows({available, available, available}), 0,
         PageKind::Rows, "", "Update 3 Devices", "Check Again", false},
        {"none to update", false, std::nullopt, rows({current, row::Failed{"x"}}), 0,
         PageKind::Rows, "", std::nullopt, "Check Again", false},
        {"a check still runs", false, std::nullopt, rows({available, row::Checking{}}), 0,
         PageKind::Rows, "", std::nullopt, std::nullopt, false},
        {"updating", false, std::nullopt,
         rows({row::Restarting{"1.1.0"}, available, row::Updated{"1.1.0"}}), 1, PageKind::Rows, "",
         std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // Names the case in each failure below, because the loop reports the same source lines for
        // all of them.
        SCOPED_TRACE(c.name);
        auto view =
            app::all_devices_view(c.refreshing, c.list_error, c.rows, c.running, Channel::Stable);
        EXPECT_EQ(view.kind, c.kind);
        EXPECT_EQ(view.message, c.message);
        EXPECT_EQ(view.update_label, c.update_label);
        EXPECT_EQ(view.check_label, c.check_label);
        // The table records only whether a notice is there; its wording is compared once, after
        // the loop.
        EXPECT_EQ(view.notice.has_value(), c.notice);
        // Rows reach the view only when the page is in its Rows state. The first case passes one
        // row while refreshing and must get none back, so the page does not draw a stale list
        // under "Looking for devices...".
        EXPECT_EQ(view.rows.size(), c.kind == PageKind::Rows ? c.rows.size() : 0u);
    }
    // The single row is merely Available, so the count of 1 running update is by itself enough to
    // bring the notice.
    auto updating =
        app::all_devices_view(false, std::nullopt, rows({available}), 1, Channel::Stable);
    EXPECT_EQ(updating.notice,
              "Keep the devices plugged in and Korvane open until every update finishes. Each "
              "device restarts after each update.");
}

}  // namespace
