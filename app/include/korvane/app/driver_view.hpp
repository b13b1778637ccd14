#pragma once
// What the J2534 Driver page and its Logging card show, decided without a display: the Qt views
// draw these records and tests read them.

#include <optional>
#include <string>

#include "korvane/app/driver.hpp"
#include "korvane/app/driver_logging.hpp"
#include "korvane/app/view_parts.hpp"

namespace korvane::app {

struct DriverPageView {
    enum class Kind { Checking, Ready, Downloading, Installing, Failed };
    Kind kind = Kind::Checking;

    // Checking and Installing: the busy line.
    std::string busy_text;
    // Ready: the installed line, the optional notes button, the action button and the note.
    std::string installed_line;
    std::optional<NotesView> notes;
    ButtonView action;
    // The release the install button installs (a copy taken for this drawing).
    std::optional<releases::DriverRelease> install_release;
    // Ready: the note under the row; Installing: the hint under the busy line (muted).
    std::string note;
    // Downloading.
    std::string download_label;
    std::string percent;  // "{:.0}%"
    std::string progress_id;
    double progress_value = 0;  // 0 to 100
    // Failed: the failure line (danger colour) and the Retry button.
    std::string failure_line;
    ButtonView retry;
};

DriverPageView driver_page_view(const DriverStatus& status, const InstalledDriver& installed,
                                bool restart_needed);
DriverPageView driver_page_view(const Driver& driver);

struct LoggingCardView {
    ButtonView debug_switch;  // driver-debug-logging, "Debug logging"
    bool switch_checked = false;
    bool switch_enabled = false;
    ButtonView open_logs;  // open-driver-logs, "Open Logs Folder"
    bool open_logs_enabled = false;
    std::string description;                  // muted
    std::optional<std::string> failure_line;  // "✗ {}" (danger colour)
    std::optional<std::string> failure_note;  // muted
};

LoggingCardView logging_card_view(const DriverLogging& logging);

}  // namespace korvane::app
