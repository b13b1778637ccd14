#pragma once
// The world of a driver install, made at test time: a loopback HTTPS release bucket that
// publishes a driver manifest and its installer, packages signed by a code-signing root made for
// the run, a wine prefix whose system.reg says what is installed, a temporary folder, and a
// stand-in Windows Installer that records its arguments, keeps a copy of the package it was given
// and registers the version it installs.

#include <expected>
#include <filesystem>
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
    // The stand-in installer: exits with `code` after registering `registers` (unless empty) and
    // after running the shell lines of `extra`.
    void install_program(int code, std::string registers = "1.3.0", std::string extra = "");
    // Publishes a release whose installer is `package`, with its digest unless one is given.
    void publish(const std::string& version, const std::filesystem::path& package,
                 std::optional<std::string> digest = std::nullopt,
                 std::optional<std::string> notes = std::nullopt);

    app::DriverServices services() const;
    // Routes of a test's own go in before this; publish starts it too.
    void start_bucket();

    // What is left in the temporary folder: nothing once every install cleaned up.
    std::vector<std::string> temp_entries() const;
    std::vector<std::string> recorded_arguments() const;

  protected:
    TempFolder work_{"driver-lab-"};
    TempFolder prefix_{"driver-prefix-"};
    TempFolder temp_{"driver-temp-"};
    std::expected<std::filesystem::path, std::string> own_ = "/opt/korvane/korvane";
    Bucket bucket_;
    bool started_ = false;
};

}  // namespace korvane::testing
