/*
 * Checks once, at creation, whether a newer release of the app is published, and offers its
 * download as a banner. AppUpdate::create spawns the fetch, and its outcome is posted through the
 * Ui to on_checked, which keeps the release only if it is newer than the running version. From
 * then on banner() builds the offer, picking the installer or the portable download by comparing
 * the program's folder with the known install folders. A click on it goes to download_clicked,
 * which either opens the link or hands back release notes to show first.
 */
#include "korvane/app/app_update.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "korvane/app/shell_views.hpp"
#include "korvane/core/folders.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/latest.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiAppUpdate;

std::optional<std::filesystem::path> executable_path() {
#ifdef _WIN32
    // Large enough for the longest extended-length Windows path, so one call is enough and no
    // growing loop is needed.
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // Zero means the call failed; a result equal to the buffer size means the path was cut short.
    // A truncated path would name the wrong folder, so both count as unknown.
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    // Drops the unused zeros, which would otherwise become part of the path.
    buffer.resize(n);
    return std::filesystem::path(buffer);
#else
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
#endif
}

}  // namespace

// The address comes from the fetched manifest, so only https is passed on to the system; anything
// else is logged and dropped.
void open_release_link(Ui& ui, const std::string& href) {
    if (!is_https_url(href)) {
        KLOG_WARN(kTarget, "Refused to open an address that is not https", {"url", href});
        return;
    }
    ui.open_url(href);
}

// A base that is missing adds no folder, so the result may be empty, and choose_download then
// settles on the portable download.
std::vector<std::filesystem::path> InstallFolders::for_bases(
    const std::optional<std::string>& program_files,
    const std::optional<std::filesystem::path>& local_app_data) {
    std::vector<std::filesystem::path> folders;
    if (program_files) folders.push_back(std::filesystem::path(*program_files) / "Korvane");
    if (local_app_data) folders.push_back(*local_app_data / "Programs" / "Korvane");
    return folders;
}

InstallFolders InstallFolders::current() {
    InstallFolders folders;
    // If the program's own path can't be found, program_folder stays empty rather than stopping
    // the start.
    if (auto exe = executable_path(); exe && exe->has_parent_path()) {
        folders.program_folder = exe->parent_path();
    }
    std::optional<std::string> program_files;
    if (const char* value = std::getenv("ProgramFiles")) program_files = std::string(value);
    folders.install_folders = for_bases(program_files, folders::local_app_data());
    return folders;
}

// Compares the text only and never touches the disk, so links are not resolved and a trailing
// separator makes a difference. Letter case is ignored for A to Z alone: "C:/Apps" equals
// "c:\apps" on Windows, but "É" and "é" differ.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    // u8string: characters the platform's encoding cannot carry become replacement characters
    // the same way on both sides, so equal paths stay equal. On Windows both slashes separate.
    const std::u8string x = std::filesystem::path(a).make_preferred().u8string();
    const std::u8string y = std::filesystem::path(b).make_preferred().u8string();
    if (x.size() != y.size()) return false;
    auto lower = [](char8_t c) {
        return (c >= u8'A' && c <= u8'Z') ? static_cast<char8_t>(c - u8'A' + u8'a') : c;
    };
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (lower(x[i]) != lower(y[i])) return false;
    }
    return true;
}

// The installer is chosen only on a positive match; an unknown program folder or one outside the
// list means portable.
DownloadChoice choose_download(const InstallFolders& folders) {
    if (!folders.program_folder) return DownloadChoice::Portable;
    for (const auto& folder : folders.install_folders) {
        if (same_folder(*folders.program_folder, folder)) return DownloadChoice::Installer;
    }
    return DownloadChoice::Portable;
}

std::shared_ptr<AppUpdate> AppUpdate::create(AppUpdateContext context) {
    std::shared_ptr<AppUpdate> self(new AppUpdate(std::move(context)));
    const AppUpdateContext& c = self->context_;
    auto task = c.runtime->spawn(releases::fetch_latest<releases::AppRelease>(
        *c.client, c.manifest_url, &releases::parse_app_manifest));
    // The callback holds weak references, so a check still in flight keeps neither this object nor
    // the Ui alive. If the Ui is gone by then, the outcome is dropped.
    std::weak_ptr<AppUpdate> weak = self;
    std::weak_ptr<Ui> weak_ui = c.ui;
    std::string version = c.app_version;
    task.on_finish([weak, weak_ui, version](Outcome outcome) {
        auto ui = weak_ui.lock();
        if (!ui) return;
        // The outcome is moved into the posted call once; std::function needs a copyable one.
        auto shared = std::make_shared<Outcome>(std::move(outcome));
        ui->post([weak, shared, version] { on_checked(weak, std::move(*shared), version); });
    });
    return self;
}

void AppUpdate::on_checked(const std::weak_ptr<AppUpdate>& weak, Outcome outcome,
                           const std::string& app_version) {
    // Set for any outcome, failures included: it says that the check is over, not that it
    // succeeded.
    if (auto self = weak.lock()) self->checked_ = true;
    // Folds a task that ended without a result into the same error type as a failed fetch, so that
    // one branch below logs both.
    std::expected<std::optional<releases::AppRelease>, releases::LatestError> result =
        outcome ? std::move(*outcome)
                : std::unexpected(releases::LatestError{
                      releases::LatestError::Task{.task_id = 0, .end = outcome.error()}});
    if (!result) {
        KLOG_WARN(kTarget, "Could not check for a newer app", {"error", result.error().text()});
        return;
    }
    if (!result->has_value()) return;  // nothing published
    releases::AppRelease release = std::move(**result);
    if (!release.is_newer_than(app_version)) return;
    KLOG_INFO(kTarget, "Newer app available", {"version", release.version});
    // Locked again only here, so the outcome is still logged when the object has gone in the
    // meantime.
    if (auto self = weak.lock()) self->set_latest(std::move(release));
}

void AppUpdate::set_latest(releases::AppRelease release) {
    latest_ = std::move(release);
    // Comes after the store, so that whoever reacts by calling banner() finds the release.
    changed();
}

std::optional<AppUpdate::Banner> AppUpdate::banner() const {
    if (!latest_) return std::nullopt;
    // The folders are asked for on each call, not remembered from creation.
    const DownloadChoice choice = choose_download(context_.install_folders());
    const releases::Download& download = choice == DownloadChoice::Installer
                                             ? latest_->downloads.windows_x64_msi
                                             : latest_->downloads.windows_x64;
    return Banner{
        .label = fmt::format("Update to {}", latest_->version),
        .click =
            DownloadClick{
                .title = fmt::format("Korvane {}", latest_->version),
                .notes = latest_->release_notes,
                .href = download.href,
                .caption = "Download",
            },
    };
}

// Without notes the link opens at once and nothing is returned. With notes nothing opens yet: the
// caller gets them together with the link.
std::optional<ReleaseNotes> AppUpdate::download_clicked(const DownloadClick& click) {
    if (!click.notes) {
        open_release_link(*context_.ui, click.href);
        return std::nullopt;
    }
    return ReleaseNotes{
        .title = click.title,
        .notes = *click.notes,
        .link = ReleaseNotes::Link{.href = click.href, .caption = click.caption},
    };
}

}  // namespace korvane::app
