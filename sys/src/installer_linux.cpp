// The Windows Installer on Linux: the program of KORVANE_MSIEXEC (wine's msiexec by default),
// started by its absolute path without a shell.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "korvane/sys/installer.hpp"
#include "process_linux.hpp"

namespace korvane::sys {

namespace {

constexpr std::uint32_t kRestartNeeded = 3010;
constexpr std::uint32_t kUserCancelled = 1602;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

std::uint32_t installer_exit_code(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(wait_status));
    const auto status = static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
    // wine hands a Windows exit code on as its low 8 bits.
    if (status == (kRestartNeeded & 0xFF)) return kRestartNeeded;
    if (status == (kUserCancelled & 0xFF)) return kUserCancelled;
    return status;
}

rt::Async<std::expected<std::uint32_t, SysError>> run_installer(Options options,
                                                                InstallerCommand command) {
    std::vector<std::string> arguments = std::move(command.arguments);
    if (command.verbatim) arguments.push_back(std::move(*command.verbatim));
    auto pid = detail::spawn(options.msiexec, arguments, false);
    if (!pid) co_return std::unexpected(pid.error());
    // Polled with the runtime's timer, so that an abort of this task ends the wait at once; the
    // installer then goes on by itself.
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(*pid, &status, WNOHANG);
        if (done == *pid) co_return installer_exit_code(status);
        if (done < 0 && errno != EINTR) co_return std::unexpected(SysError::from_errno(errno));
        co_await rt::sleep_for(kPollInterval);
    }
}

std::expected<std::filesystem::path, SysError> own_executable() {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(SysError::from_errno(errno));
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        return std::unexpected(SysError::from_errno(ENAMETOOLONG));
    }
    buffer.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(buffer);
}

}  // namespace korvane::sys
