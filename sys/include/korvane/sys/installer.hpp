#pragma once
// The Windows Installer program as a child process, and the running program's own path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvane/core/runtime.hpp"
#include "korvane/sys/options.hpp"

namespace korvane::sys {

struct InstallerCommand {
    // Passed as ordinary arguments (on Windows quoted by the usual rules when they hold blanks).
    std::vector<std::string> arguments;
    // Appended after them exactly as it is, with no quoting of its own.
    std::optional<std::string> verbatim;
};

// Starts the Windows Installer program with the command, without a shell and with this program's
// standard streams, and waits for it to exit with no time limit. Gives its exit code as Windows
// reports it, or the error of starting it. An abort of the awaiting task ends the wait at once and
// leaves the installer running, so that a running installer never holds the program's shutdown.
//
// On Linux the program is `Options::msiexec`, which must be an absolute path. An exit status
// carries only 8 bits there, so the low bytes of the two codes that mean something (3010: done,
// a restart is needed; 1602: cancelled by the user) are read as those codes.
rt::Async<std::expected<std::uint32_t, SysError>> run_installer(Options options,
                                                                InstallerCommand command);

// The Linux exit status of the installer as the Windows exit code it stands for.
std::uint32_t installer_exit_code(int wait_status);

// The full path of the running program's executable.
std::expected<std::filesystem::path, SysError> own_executable();

}  // namespace korvane::sys
