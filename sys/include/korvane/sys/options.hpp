#pragma once
// The Windows services the J2534 driver manager uses, reached through one interface each, and what
// their Linux stand-ins need to find the wine prefix, the signing roots and the programs they run.
// On Windows only the defaults matter: the stand-in fields are not read.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane::sys {

struct Options {
    // Linux: the wine prefix whose system.reg is the machine's registry (none: no registry).
    std::optional<std::filesystem::path> wineprefix;
    // Linux: the roots trusted for installer signatures (none: the system's certificate store).
    std::optional<std::filesystem::path> codesign_ca_file;
    // Linux: the Windows Installer program, by absolute path (never looked up in PATH).
    std::filesystem::path msiexec = "/usr/bin/msiexec";
    // Linux: the signature checker and the desktop's opener, by absolute path.
    std::filesystem::path osslsigncode = "/usr/bin/osslsigncode";
    std::filesystem::path opener = "/usr/bin/xdg-open";
    // Linux: how long one run of the signature checker may take before the file counts as
    // untrusted.
    std::chrono::milliseconds trust_timeout{std::chrono::seconds(60)};
};

// An error of the operating system, with its text.
struct SysError {
    int code = 0;         // errno on Linux, the Windows error code on Windows; 0 for our own
    std::string message;  // the system's text, or ours

    std::string text() const { return message; }
    static SysError from_errno(int code);
    static SysError ours(std::string message) { return SysError{0, std::move(message)}; }
};

}  // namespace korvane::sys
