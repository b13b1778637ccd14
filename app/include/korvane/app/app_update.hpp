#pragma once
// The application's own update banner: once per start it reads the published application
// manifest in the background, and when that release is newer than this program the title bar
// shows "Update to {}". The button opens the matching download's address, or first the release
// notes when the release has some.
//
//     auto banner = app::AppUpdate::create({runtime, ui, client, manifest_url, app_version});
//     banner->observe([&] { redraw(banner->banner()); });
//     // on a click:
//     if (auto notes = banner->download_clicked()) open_release_notes(*notes);

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/app/ui.hpp"
#include "korvane/core/task_end.hpp"
#include "korvane/releases/latest_records.hpp"

namespace korvane::rt {
class Runtime;
}
namespace korvane::http {
class Client;
}

namespace korvane::app {

// The release-notes dialog's content. `link` is present only when it offers a download.
struct ReleaseNotes {
    struct Link {
        std::string href;
        std::string caption;
        bool operator==(const Link&) const = default;
    };
    std::string title;
    std::string notes;  // Markdown
    std::optional<Link> link;

    bool operator==(const ReleaseNotes&) const = default;
};

// Hands `href` to the system's URL handler when it is an https address; anything else is
// refused (logged, not opened): the address comes from the network.
void open_release_link(Ui& ui, const std::string& href);

// Where the installer package is the right download: the running program's folder and the two
// install folders, tried in order (ProgramFiles/Korvane, then LocalAppData/Programs/Korvane).
struct InstallFolders {
    std::optional<std::filesystem::path> program_folder;
    std::vector<std::filesystem::path> install_folders;

    // The install folders for these bases; a missing base skips its folder.
    static std::vector<std::filesystem::path> for_bases(
        const std::optional<std::string>& program_files,
        const std::optional<std::filesystem::path>& local_app_data);
    // This process: its executable's folder, the ProgramFiles variable and LocalAppData.
    static InstallFolders current();
};

// Whether two paths name the same folder as text: the same UTF-8 bytes except that ASCII letters
// match in either case, and on Windows a slash matches a backslash. No other normalisation.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

enum class DownloadChoice { Portable, Installer };  // "windows-x64", "windows-x64-msi"
DownloadChoice choose_download(const InstallFolders& folders);

// What a click on the banner carries.
struct DownloadClick {
    std::string title;  // "Korvane {}"
    std::optional<std::string> notes;
    std::string href;
    std::string caption;  // "Download"

    bool operator==(const DownloadClick&) const = default;
};

struct AppUpdateContext {
    rt::Runtime* runtime = nullptr;
    std::shared_ptr<Ui> ui;
    std::shared_ptr<const http::Client> client;  // shared with the DeviceController
    std::string manifest_url;                    // the application manifest's address
    std::string app_version;                     // the running program's
    // Asked each time the banner is drawn.
    std::function<InstallFolders()> install_folders = &InstallFolders::current;
};

class AppUpdate : public Observable, public std::enable_shared_from_this<AppUpdate> {
  public:
    // Starts the check; `latest` is absent until it finds a newer release.
    static std::shared_ptr<AppUpdate> create(AppUpdateContext context);

    const std::optional<releases::AppRelease>& latest() const { return latest_; }
    void set_latest(releases::AppRelease release);
    // True once the check has ended, whatever its outcome.
    bool checked() const { return checked_; }

    struct Banner {
        std::string label;  // "Update to {}"
        DownloadClick click;
        bool operator==(const Banner&) const = default;
    };
    // None while there is nothing to announce. The download is chosen anew at every call.
    std::optional<Banner> banner() const;

    // The banner's click: without notes the address is opened at once and none is returned;
    // with notes (even empty ones) the dialog to show, whose link opens the address.
    std::optional<ReleaseNotes> download_clicked(const DownloadClick& click);

  private:
    explicit AppUpdate(AppUpdateContext context) : context_(std::move(context)) {}
    using Outcome =
        rt::TaskResult<std::expected<std::optional<releases::AppRelease>, releases::LatestError>>;
    static void on_checked(const std::weak_ptr<AppUpdate>& weak, Outcome outcome,
                           const std::string& app_version);

    AppUpdateContext context_;
    std::optional<releases::AppRelease> latest_;
    bool checked_ = false;
};

}  // namespace korvane::app
