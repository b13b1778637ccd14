// The install task: download into a private folder, the digest and signature checks on the stored
// file, the Windows Installer run, and the outcome's event.

#include <fmt/format.h>

#include <array>

#include "driver_internal.hpp"
#include "korvane/app/driver_install.hpp"
#include "korvane/releases/fetch.hpp"
#include "korvane/sys/files.hpp"
#include "korvane/sys/installer.hpp"
#include "korvane/sys/trust.hpp"

namespace korvane::app {

namespace {

using detail::kDriverTarget;

constexpr std::uint32_t kExitSuccess = 0;
constexpr std::uint32_t kExitRestartNeeded = 3010;
constexpr std::uint32_t kExitUserCancelled = 1602;

std::unexpected<InstallError> fail(InstallError::Save save) {
    return std::unexpected(InstallError{std::move(save)});
}

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The installer's arguments; CONFIGAPP registers this program with the driver when its path can
// be passed as the property's quoted value.
sys::InstallerCommand installer_command(
    const std::filesystem::path& installer,
    const std::expected<std::filesystem::path, std::string>& own) {
    sys::InstallerCommand command{{"/i", installer.string(), "/passive", "/norestart"},
                                  std::nullopt};
    if (!own) {
        KLOG_WARN(kDriverTarget, "Could not find this app to register it with the driver",
                  {"error", own.error()});
    } else if (own->string().find('"') != std::string::npos) {
        // A quote would end the property's value early and let the rest of the path reach the
        // installer's command line as arguments of their own.
        KLOG_WARN(kDriverTarget, "Could not register this app with the driver",
                  {"error", std::string("the app's path holds a double quote")});
    } else {
        command.verbatim = "CONFIGAPP=\"" + own->string() + "\"";
    }
    return command;
}

// Opens the stored installer read-only, makes sure it is the file that was written, checks its
// digest from what the handle reads and its signature, and hands the handle on, still open.
std::expected<sys::HeldFile, InstallError> verify_stored_installer(
    const DriverServices& services, const std::filesystem::path& path, sys::FileId written,
    const releases::Download& installer) {
    auto held = sys::HeldFile::open(path);
    if (!held) return fail({held.error().text()});
    if (held->id() != written) return fail({sys::file_replaced_error().text()});
    releases::Sha256 digest;
    std::vector<std::uint8_t> buffer(1u << 16);
    for (;;) {
        auto n = held->read(buffer);
        if (!n) return fail({n.error().text()});
        if (*n == 0) break;
        digest.update(std::span(buffer).first(*n));
    }
    if (!releases::digest_text_matches(digest.finish(), installer.sha256)) {
        return std::unexpected(InstallError{InstallError::Corrupt{}});
    }
    if (auto same = held->check_path(path); !same) return fail({same.error().text()});
    if (auto signature = verify_authenticode(services.platform, path, services.expected_signer);
        !signature) {
        return std::unexpected(InstallError{InstallError::Signature{std::move(signature.error())}});
    }
    return std::move(*held);
}

// Removes the installer file when the install is over, whatever its outcome; kept while the
// installer may still be reading it.
struct InstallerFile {
    std::filesystem::path path;
    bool keep = false;
    ~InstallerFile() {
        if (!path.empty() && !keep) (void)sys::remove_file(path);  // a failure is ignored
    }
};

// Lets the temporary folder go when the install is over, whatever its outcome: declared before
// the install's private folder, it runs after that folder is removed.
struct TempFolderUse {
    const std::function<void()>& release;
    ~TempFolderUse() {
        if (release) release();
    }
};

rt::Async<InstallOutcome> install_steps(const DriverServices& services, http::Client client,
                                        const releases::DriverRelease& release,
                                        rt::Sender<DriverStatus>& progress) {
    rt::Runtime& runtime = *rt::current_runtime();
    if (!is_safe_version_text(release.version)) {
        co_return fail({"the release's version is not a safe file name"});
    }
    TempFolderUse temp_use{services.release_temp_folder};
    auto temp = services.temp_folder();
    if (!temp) co_return fail({temp.error()});

    auto make_folder = [&] { return sys::PrivateFolder::create(*temp, "driver-install-"); };
    auto folder = co_await runtime.run_blocking(make_folder);
    if (!folder) co_return fail({folder.error().text()});
    InstallerFile stored{folder->path() / installer_file_name(release.version)};
    auto create = [&] { return sys::NewFile::create(stored.path); };
    auto file = co_await runtime.run_blocking(create);
    if (!file) co_return fail({file.error().text()});

    std::optional<sys::SysError> write_error;
    releases::ChunkSink sink = [&](http::Bytes chunk) -> rt::Async<bool> {
        auto write = [&] { return file->write(chunk); };
        auto written = co_await runtime.run_blocking(write);
        if (!written) write_error = written.error();
        co_return written.has_value();
    };
    releases::ProgressSink downloading = [&progress](float fraction) {
        progress.send_now(DriverStatus{DriverStatus::Downloading{fraction}});
    };
    auto downloaded =
        co_await releases::download_to(client, release.installer.href, sink, downloading);
    if (!downloaded)
        co_return std::unexpected(InstallError{InstallError::Download{downloaded.error()}});
    if (!*downloaded) co_return fail({write_error ? write_error->text() : "the write stopped"});
    auto close = [&] { return file->close(); };
    if (auto closed = co_await runtime.run_blocking(close); !closed) {
        co_return fail({closed.error().text()});
    }
    progress.send_now(DriverStatus{DriverStatus::Installing{}});

    auto verify = [&] {
        return verify_stored_installer(services, stored.path, file->id(), release.installer);
    };
    auto held = co_await runtime.run_blocking(verify);
    if (!held) co_return std::unexpected(std::move(held.error()));

    if (auto same = held->check_path(stored.path); !same) {
        co_return std::unexpected(InstallError{InstallError::Start{same.error().text()}});
    }
    sys::InstallerCommand command = installer_command(stored.path, services.own_executable());
    stored.keep = true;  // until the installer has exited
    auto exit_code = co_await sys::run_installer(services.platform, std::move(command));
    stored.keep = false;
    if (!exit_code) {
        co_return std::unexpected(InstallError{InstallError::Start{exit_code.error().text()}});
    }
    co_return outcome_of_exit_code(*exit_code);
}

void log_outcome(const InstallOutcome& outcome) {
    if (outcome && !*outcome) {
        KLOG_INFO(kDriverTarget, "Driver installed");
    } else if (outcome) {
        KLOG_INFO(kDriverTarget, "Driver installed, once Windows restarts");
    } else if (std::holds_alternative<InstallError::Cancelled>(outcome.error().value)) {
        KLOG_INFO(kDriverTarget, "Driver install cancelled");
    } else {
        KLOG_ERROR(kDriverTarget, "Driver install failed", {"error", outcome.error().text()});
    }
}

}  // namespace

bool is_safe_version_text(std::string_view version) {
    if (version.empty() || version.front() == '.') return false;
    for (char c : version) {
        if (!is_letter_or_digit(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
    }
    return true;
}

std::string installer_file_name(std::string_view version) {
    return fmt::format("Korvane-J2534-{}.msi", version);
}

InstallOutcome outcome_of_exit_code(std::uint32_t code) {
    switch (code) {
        case kExitSuccess:
            return false;
        case kExitRestartNeeded:
            return true;
        case kExitUserCancelled:
            return std::unexpected(InstallError{InstallError::Cancelled{}});
        default:
            return std::unexpected(
                InstallError{InstallError::Failed{static_cast<std::int32_t>(code)}});
    }
}

std::expected<void, SignatureError> verify_authenticode(const sys::Options& platform,
                                                        const std::filesystem::path& installer,
                                                        std::string_view expected_signer) {
    const sys::TrustVerdict verdict = sys::check_trust(platform, installer);
    if (verdict.status != sys::kTrustOk) {
        return std::unexpected(SignatureError{
            SignatureError::Untrusted{verdict.status, sys::trust_status_text(verdict.status)}});
    }
    if (!verdict.signer_name) return std::unexpected(SignatureError{SignatureError::NoName{}});
    if (*verdict.signer_name != expected_signer) {
        return std::unexpected(SignatureError{
            SignatureError::WrongSigner{*verdict.signer_name, std::string(expected_signer)}});
    }
    return {};
}

namespace detail {

rt::Async<InstallOutcome> install_driver(DriverServices services, http::Client client,
                                         releases::DriverRelease release,
                                         rt::Sender<DriverStatus> progress,
                                         [[maybe_unused]] log::Span span) {
    // The span stays open, and current in this task, until the outcome's event is out.
    auto outcome = co_await install_steps(services, std::move(client), release, progress);
    log_outcome(outcome);
    progress.reset();
    co_return outcome;
}

}  // namespace detail

}  // namespace korvane::app
