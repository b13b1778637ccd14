#pragma once
// What the all-devices page shows, as plain values its widgets reflect: the page's one state
// (looking, a failed listing, no device, or the rows with their footer) and, for each row, where
// the device is, what it runs and the line that says how its check or update stands.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane/app/all_devices.hpp"
#include "korvane/app/view_parts.hpp"

namespace korvane::app {

struct RowStatusLine {
    enum class Kind : std::uint8_t {
        Busy,      // a spinner, then `text`
        Text,      // `text` as small text in `tone`
        Progress,  // `text` (the step label) and `percent` above a bar at `value`
    };
    Kind kind = Kind::Text;
    std::string text;
    Tone tone = Tone::Normal;
    std::string percent;  // "{}%"
    int value = 0;        // 0 to 100
    bool operator==(const RowStatusLine&) const = default;
};

struct DeviceRowView {
    std::string location;                 // the device's short id, or "Port {}"
    std::optional<std::string> firmware;  // "Firmware {}", once the version is known
    RowStatusLine status;
    std::string progress_id;  // the element id of the row's progress bar
    bool operator==(const DeviceRowView&) const = default;
};

struct AllDevicesView {
    enum class Kind : std::uint8_t {
        Looking,    // `message` beside a spinner
        ListError,  // `message` in the danger colour, then the check-all button
        NoDevices,  // `message`, muted, and nothing else
        Rows,       // the rows, then the footer
    };
    Kind kind = Kind::Looking;
    std::string message;
    std::vector<DeviceRowView> rows;
    // The footer: the notice while updates run; otherwise, once nothing is checked any more, the
    // buttons. The update-all button is there only when a row offers an update.
    std::optional<std::string> notice;
    std::optional<std::string> update_label;
    std::optional<std::string> check_label;  // "Retry" after a failed listing, else "Check Again"
    bool operator==(const AllDevicesView&) const = default;
};

// The element ids of the page's controls.
inline constexpr const char* kUpdateAllId = "update-all";
inline constexpr const char* kCheckAllId = "check-all";
// "device-progress-{index}".
std::string device_progress_id(std::size_t index);

// "Writing 1.2.0", or "Writing 1.2.0 (2 of 3)" in a plan of more than one step.
std::string step_label(const row::Updating& updating);

DeviceRowView device_row_view(std::size_t index, const DeviceRow& row, Channel channel);
AllDevicesView all_devices_view(bool refreshing, const std::optional<std::string>& list_error,
                                const std::vector<DeviceRow>& rows, std::size_t running_updates,
                                Channel channel);
AllDevicesView all_devices_view(const AllDevices& page);

}  // namespace korvane::app
