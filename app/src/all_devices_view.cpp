/*
 * Turns the state of the all-devices page into plain view data: texts, tones, button labels and
 * progress numbers, with nothing kept between calls. The overload that takes AllDevices unpacks
 * the page and hands its values to the other, which settles on one page kind and, for a list of
 * devices, asks device_row_view for a view of each row. There status_line maps the row's status
 * variant to a single line, and updating_line takes over for a row in the middle of an update.
 */
#include "korvane/app/all_devices_view.hpp"

#include "korvane/app/device_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "korvane/client/identity.hpp"

namespace korvane::app {

namespace {

RowStatusLine busy(std::string text) {
    return RowStatusLine{.kind = RowStatusLine::Kind::Busy, .text = std::move(text)};
}

RowStatusLine text(std::string text, Tone tone) {
    return RowStatusLine{.kind = RowStatusLine::Kind::Text, .text = std::move(text), .tone = tone};
}

// The last step is the version on offer and the earlier ones are the stops on the way. Steps 1.1,
// 1.2 and 1.3 give "Version 1.3 is available, through 1.1 and 1.2"; an empty list still gives a
// sentence, without a version.
std::string available_text(const std::vector<releases::Release>& steps) {
    if (steps.empty()) return "An update is available";
    if (steps.size() == 1) return fmt::format("Version {} is available", steps.front().version);
    std::string through;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        if (i > 0) through += " and ";
        through += steps[i].version;
    }
    return fmt::format("Version {} is available, through {}", steps.back().version, through);
}

// Only the downloading and writing phases carry a fraction, so only they become a progress line;
// any other phase falls back to a busy line with the same label and dots after it.
RowStatusLine updating_line(const row::Updating& updating) {
    std::string label = step_label(updating);
    float fraction = 0;
    if (auto* d = std::get_if<phase::Downloading>(&updating.phase)) {
        fraction = d->fraction;
    } else if (auto* w = std::get_if<phase::Writing>(&updating.phase)) {
        fraction = w->fraction;
    } else {
        return busy(label + "...");
    }
    // Clamped before both uses below, so the percent text and the number come from the same value
    // and a fraction of 1.02 shows as 100.
    fraction = std::clamp(fraction, 0.0f, 1.0f);
    // The value is a whole percent: 0.374 becomes 37. Under the default rounding mode a half goes
    // to the even neighbour, so 0.125 gives 12.
    return RowStatusLine{.kind = RowStatusLine::Kind::Progress,
                         .text = std::move(label),
                         .tone = Tone::Normal,
                         .percent = percent_text(fraction),
                         .value = static_cast<int>(std::nearbyint(fraction * 100.0f))};
}

RowStatusLine status_line(const DeviceRowStatus& status, Channel channel) {
    return std::visit(
        [channel](const auto& s) -> RowStatusLine {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, row::Checking>) {
                return busy("Checking for updates...");
            } else if constexpr (std::is_same_v<S, row::UpToDate>) {
                // With ahead_of set, the device runs something newer than the channel's release,
                // which still counts as success; the text then names the channel and that release.
                if (!s.ahead_of) return text("\u2713 Up to date", Tone::Success);
                return text(fmt::format("\u2713 Up to date, and newer than {} ({})",
                                        channel_label(channel), *s.ahead_of),
                            Tone::Success);
            } else if constexpr (std::is_same_v<S, row::Available>) {
                return text(available_text(s.steps), Tone::Normal);
            } else if constexpr (std::is_same_v<S, row::Unavailable>) {
                return text(s.reason, Tone::Warning);
            } else if constexpr (std::is_same_v<S, row::Updating>) {
                return updating_line(s);
            } else if constexpr (std::is_same_v<S, row::Restarting>) {
                return busy(fmt::format("Restarting into {}...", s.into));
            } else if constexpr (std::is_same_v<S, row::Updated>) {
                return text(fmt::format("\u2713 Updated to {}", s.version), Tone::Success);
            } else {
                // This last branch takes whatever alternative is left and reads its message. A new
                // status type needs a branch of its own above, or it either fails to compile here
                // or shows as a failure.
                return text(fmt::format("\u2717 {}", s.message), Tone::Danger);
            }
        },
        status);
}

}  // namespace

// The id follows the row's position, not the device, so it is unique within one list but passes to
// another device when the rows shift.
std::string device_progress_id(std::size_t index) {
    return fmt::format("device-progress-{}", index);
}

// Starts from "Finalizing" so that phases other than downloading and writing need no case, then
// adds the target version and the step's place in the plan through the other overload.
std::string step_label(const row::Updating& updating) {
    const char* verb = "Finalizing";
    if (std::holds_alternative<phase::Downloading>(updating.phase)) {
        verb = "Downloading";
    } else if (std::holds_alternative<phase::Writing>(updating.phase)) {
        verb = "Writing";
    }
    return step_label(verb, PlanStep{updating.to, updating.step, updating.total});
}

DeviceRowView device_row_view(std::size_t index, const DeviceRow& row, Channel channel) {
    DeviceRowView view;
    view.location = client::device_label(row.device);
    // Left unset when the firmware version is unknown, so the view can tell that from a real text.
    if (row.firmware) view.firmware = fmt::format("Firmware {}", *row.firmware);
    view.status = status_line(row.status, channel);
    view.progress_id = device_progress_id(index);
    return view;
}

// The checks run in order of precedence: a refresh hides an earlier list error, and a list error
// hides the rows. An empty list counts as "no devices" only once neither applies.
AllDevicesView all_devices_view(bool refreshing, const std::optional<std::string>& list_error,
                                const std::vector<DeviceRow>& rows, std::size_t running_updates,
                                Channel channel) {
    AllDevicesView view;
    if (refreshing) {
        view.kind = AllDevicesView::Kind::Looking;
        view.message = "Looking for devices...";
        return view;
    }
    if (list_error) {
        view.kind = AllDevicesView::Kind::ListError;
        view.message = fmt::format("\u2717 {}", *list_error);
        view.check_label = "Retry";
        return view;
    }
    if (rows.empty()) {
        view.kind = AllDevicesView::Kind::NoDevices;
        view.message = "No Korvane is plugged in.";
        return view;
    }
    view.kind = AllDevicesView::Kind::Rows;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        view.rows.push_back(device_row_view(i, rows[i], channel));
    }
    // Counts the rows whose status has the tag's type; the tag's value is never read.
    auto is = [&](auto tag) {
        return std::count_if(rows.begin(), rows.end(), [](const DeviceRow& row) {
            return std::holds_alternative<decltype(tag)>(row.status);
        });
    };
    // While an update runs, both button labels stay unset and the notice takes their place.
    if (running_updates > 0) {
        view.notice =
            "Keep the devices plugged in and Korvane open until every update finishes. Each "
            "device restarts after each update.";
    } else if (is(row::Checking{}) == 0) {
        // Reached only with no update running and no row still checking, so the count is settled.
        // Three available rows give "Update 3 Devices"; none leaves the update label unset, while
        // "Check Again" is offered either way.
        const auto available = is(row::Available{});
        if (available == 1) {
            view.update_label = "Update 1 Device";
        } else if (available > 1) {
            view.update_label = fmt::format("Update {} Devices", available);
        }
        view.check_label = "Check Again";
    }
    return view;
}

AllDevicesView all_devices_view(const AllDevices& page) {
    return all_devices_view(page.refreshing(), page.list_error(), page.rows(),
                            page.running_updates(), page.channel());
}

}  // namespace korvane::app
