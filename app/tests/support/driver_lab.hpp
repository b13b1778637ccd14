#pragma once
// The world of a driver install, made at test time: a loopback HTTPS release bucket that
// publishes a driver manifest and its installer, packages signed by a code-signing root made for
// the run, a registry that says what is installed, a temporary folder, and an installer that
// records what it was given, keeps a copy of the package and registers the version it installs.
//
// On Linux the registry is a wine prefix's system.reg and the installer a stand-in program that
// records its arguments. On Windows (and under wine) they are the machine's: the registry through
// the registry calls, and the Windows Installer with a package the build made with wixl and
// signed, whose custom action records the package's path and the properties CONFIGAPP, REBOOT and
// UILevel and does what the lab tells it. One lab at a time holds the Windows Installer.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bucket.hpp"
#include "korvane/app/driver.hpp"
#include "signing_kit.hpp"

namespace korvane::testing {

std::string read_file(const std::filesystem::path& path);
std::string sha256_of(std::string_view data);
// system.reg with the driver's key holding `value_line` (as the file writes a value), or without
// the key.
std::string registry_text(std::optional<std::string> value_line, bool wow32 = false);

class DriverLab {
  public:
    static constexpr const char* kSigner = "Halvorn";
    static constexpr const char* kInstallerPath = "/korvane-j2534/Korvane-J2534.msi";

    DriverLab();
    ~DriverLab();
    DriverLab(const DriverLab&) = delete;
    DriverLab& operator=(const DriverLab&) = delete;

    // One kit for the whole test program: roots and keys take a while to make.
    static SigningKit& kit();
    static const std::filesystem::path& package();         // unsigned
    static const std::filesystem::path& signed_package();  // signed by kSigner

    std::filesystem::path prefix() const { return prefix_ / "wine"; }
    std::filesystem::path temp() const { return temp_ / "tmp"; }
    std::filesystem::path record() const { return work_ / "record"; }
    std::filesystem::path copy() const { return work_ / "installer-copy"; }

    // What the registry says: the "Version" line as system.reg writes it, or no key.
    void set_installed(std::optional<std::string> value_line, bool wow32 = false);
    // The installer: ends with `code` after registering `registers` (unless empty); with `hold`,
    // it first makes work/started and waits until work/go is there, then makes work/finished.
    // On Windows `code` is its custom action's, and any other than 0 fails the install.
    void install_program(int code, std::string registers = "1.3.0", bool hold = false);
    // Publishes a release whose installer is `package`, with its digest unless one is given.
    void publish(const std::string& version, const std::filesystem::path& package,
                 std::optional<std::string> digest = std::nullopt,
                 std::optional<std::string> notes = std::nullopt);

    app::DriverServices services() const;
    // Routes of a test's own go in before this; publish starts it too.
    void start_bucket();

    // What is left in the temporary folder: nothing once every install cleaned up.
    std::vector<std::string> temp_entries() const;
    // Linux: the installer's arguments. Windows: the package's path and the properties
    // CONFIGAPP, REBOOT and UILevel, as the installer's custom action got them.
    std::vector<std::string> recorded_arguments() const;
    // The path of the package the installer was given, as it got it.
    std::filesystem::path recorded_package() const;
    std::filesystem::path work() const { return work_.path(); }

  protected:
    TempFolder work_{"driver-lab-"};
    TempFolder prefix_{"driver-prefix-"};
    TempFolder temp_{"driver-temp-"};
    std::expected<std::filesystem::path, std::string> own_ = "/opt/korvane/korvane";
    Bucket bucket_;
    bool started_ = false;
#ifdef _WIN32
    std::shared_ptr<void> installer_turn_;  // the Windows Installer, for this lab alone
#endif
};

}  // namespace korvane::testing
