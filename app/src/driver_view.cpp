/*
 * Turns the driver's state into plain values for the page to draw: texts, button ids, progress and
 * enabled flags. The driver page is chosen by the kind of status, and only the Ready status also
 * looks at the installed driver and the pending restart. The logging card is built separately from
 * its own entity. Each call starts from a fresh view, so a field its branch does not set keeps its
 * default, and nothing carries over from an earlier status.
 */
#include "korvane/app/driver_view.hpp"

#include <fmt/format.h>

namespace korvane::app {

namespace {

// The last line covers a driver that is present but whose version is not known.
std::string installed_line(const InstalledDriver& installed) {
    if (std::holds_alternative<InstalledDriver::NotInstalled>(installed.value)) {
        return "Not installed";
    }
    if (const auto* v = std::get_if<InstalledDriver::Version>(&installed.value)) {
        return fmt::format("Version {} installed", v->text);
    }
    return "Installed";
}

// An install is offered when something is published and the installed driver has no version, or
// an older (or otherwise different, when either is no version) one.
bool offers_install(const releases::DriverRelease& release, const InstalledDriver& installed) {
    // `v` is null both for no driver and for one without a version; the test must come first, as
    // the comparison reads its text.
    const auto* v = std::get_if<InstalledDriver::Version>(&installed.value);
    return v == nullptr || release.is_newer_than(v->text);
}

// The note and the button are chosen separately, so a pending restart changes the note but not the
// button. With 1.3 published and 1.2 installed, the page says "Version 1.2 installed" and offers
// "Update to 1.3".
void ready_view(DriverPageView& view, const DriverStatus::Ready& ready,
                const InstalledDriver& installed, bool restart_needed) {
    view.installed_line = installed_line(installed);
    // Tested first, so the restart note wins whether or not a release is published.
    if (restart_needed) {
        view.note = "Restart Windows to finish installing the driver.";
    } else if (!ready.release) {
        view.note = "No driver has been published yet.";
    } else {
        view.note = "Lets J2534 apps, such as tuning and diagnostic software, use the Korvane.";
    }
    if (ready.release && offers_install(*ready.release, installed)) {
        const auto& release = *ready.release;
        // An installed driver of unknown version is not fresh, so its button reads "Update to".
        const bool fresh = std::holds_alternative<InstalledDriver::NotInstalled>(installed.value);
        view.action = {"install-driver", (fresh ? "Install " : "Update to ") + release.version};
        view.install_release = release;
        if (release.release_notes) {
            view.notes = NotesView{"driver-notes", fmt::format("J2534 Driver {}", release.version),
                                   *release.release_notes};
        }
    } else {
        // Reached both when nothing is published and when the installed version is not behind the
        // release.
        view.action = {"check-driver", "Check Again"};
    }
}

}  // namespace

DriverPageView driver_page_view(const DriverStatus& status, const InstalledDriver& installed,
                                bool restart_needed) {
    DriverPageView view;
    // A local class cannot use the function's own variables, so it carries what it needs as
    // members. It has one overload for each status; `std::visit` does not compile if an
    // alternative has none.
    struct Visitor {
        DriverPageView& view;
        const InstalledDriver& installed;
        bool restart_needed;
        void operator()(const DriverStatus::Checking&) const {
            view.kind = DriverPageView::Kind::Checking;
            view.busy_text = "Checking for the driver...";
        }
        void operator()(const DriverStatus::Ready& ready) const {
            view.kind = DriverPageView::Kind::Ready;
            ready_view(view, ready, installed, restart_needed);
        }
        void operator()(const DriverStatus::Downloading& d) const {
            view.kind = DriverPageView::Kind::Downloading;
            view.download_label = "Downloading the driver";
            view.percent = percent_text(d.fraction);
            view.progress_id = "driver-download";
            // The bar runs from 0 to 100 while the fraction runs from 0 to 1: 0.25 becomes 25.0.
            view.progress_value = static_cast<double>(d.fraction) * 100.0;
        }
        void operator()(const DriverStatus::Installing&) const {
            view.kind = DriverPageView::Kind::Installing;
            view.busy_text = "Installing the driver...";
            view.note = "Allow the installer to make changes when Windows asks.";
        }
        void operator()(const DriverStatus::Failed& f) const {
            view.kind = DriverPageView::Kind::Failed;
            view.failure_line = "\u2717 " + f.error.text();
            view.retry = {"driver-retry", "Retry"};
        }
    };
    std::visit(Visitor{view, installed, restart_needed}, status.value);
    return view;
}

DriverPageView driver_page_view(const Driver& driver) {
    return driver_page_view(driver.status(), driver.installed(), driver.restart_needed());
}

LoggingCardView logging_card_view(const DriverLogging& logging) {
    LoggingCardView view;
    view.debug_switch = {"driver-debug-logging", "Debug logging"};
    view.switch_checked = logging.debug_logging();
    // Matches `set_debug_logging`, which does nothing without a config path; the logs button below
    // follows `open_logs_folder` in the same way.
    view.switch_enabled = logging.config_path().has_value();
    view.open_logs = {"open-driver-logs", "Open Logs Folder"};
    view.open_logs_enabled = logging.logs_path().has_value();
    view.description =
        "Logs everything the driver does, to help fix problems with J2534 apps. Restart the J2534 "
        "app for a change to take effect, and turn it off once the problem is logged: it writes a "
        "lot, which may slow the driver.";
    // The switch shows off but stays usable after a failed read. A successful write stores a valid
    // config in the record, so this failure is gone from the next view.
    if (!logging.config()) {
        view.failure_line = "\u2717 " + logging.config().error().text();
        view.failure_note = "Turning debug logging on or off replaces the file.";
    }
    return view;
}

}  // namespace korvane::app
