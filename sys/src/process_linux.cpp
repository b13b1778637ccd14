/*
 * Starts child processes with posix_spawn and, where asked, collects their output and exit status
 * within a time limit. run_captured gives spawn the write end of a pipe, reads the other end until
 * the output ends or time runs out, then waits for the child. A child started through spawn alone
 * stays with the caller, who must wait for it or pass its pid to reap_in_background so that no
 * zombie remains.
 */
#include "process_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace korvane::sys::detail {

namespace {

constexpr std::size_t kMaxOutput = 1u << 20;

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::expected<pid_t, SysError> spawn(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments, bool quiet,
                                     int output_fd) {
    if (!program.is_absolute()) {
        return std::unexpected(
            SysError::ours(program.string() + " is not an absolute path of a program"));
    }
    // These pointers refer into name and copies, so both must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    std::vector<std::string> copies = arguments;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    FileActions files;
    // Without quiet the child inherits this program's standard streams and output_fd is ignored.
    if (quiet) {
        posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
        if (output_fd >= 0) {
            // The duplicates on 1 and 2 do not inherit close-on-exec, so they survive in the child
            // while the pipe's own descriptors close there.
            posix_spawn_file_actions_adddup2(&files.actions, output_fd, 1);
            posix_spawn_file_actions_adddup2(&files.actions, output_fd, 2);
        } else {
            posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
        }
    }
    pid_t pid = -1;
    // posix_spawn (not posix_spawnp): the program is never looked up in PATH.
    const int rc = ::posix_spawn(&pid, name.c_str(), &files.actions, nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself instead of reporting it through errno.
    if (rc != 0) return std::unexpected(SysError::from_errno(rc));
    return pid;
}

std::expected<Captured, SysError> run_captured(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               std::chrono::milliseconds limit) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(SysError::from_errno(errno));
    // The parent's write end is closed next whether or not the start worked; while it stayed open,
    // read would never see the end of the output.
    auto pid = spawn(program, arguments, true, pipe_fds[1]);
    ::close(pipe_fds[1]);
    if (!pid) {
        ::close(pipe_fds[0]);
        return std::unexpected(pid.error());
    }
    Captured captured;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        // The cast drops fractions, so 0.9 ms left becomes 0 and counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;  // the deadline is checked again
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output: the child closed its streams
        // Output beyond the cap is still read but dropped, because a full pipe would block the
        // child. The size is tested before appending, so the text can pass 1048576 bytes by up to
        // 4095.
        if (captured.output.size() < kMaxOutput) {
            captured.output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipe_fds[0]);
    if (timed_out) ::kill(*pid, SIGKILL);
    // The child's output ended; wait for its exit, but no longer than the limit allows.
    for (;;) {
        // After a kill the wait may block, as the child is about to end. Otherwise it polls every
        // 5 ms, so a child that closed its streams but keeps running is killed at the deadline.
        const pid_t done = ::waitpid(*pid, &captured.wait_status, timed_out ? 0 : WNOHANG);
        if (done == *pid) break;
        if (done < 0 && errno != EINTR) return std::unexpected(SysError::from_errno(errno));
        if (done == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(*pid, SIGKILL);
                timed_out = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    if (timed_out) return std::unexpected(SysError::ours("the program did not finish in time"));
    return captured;
}

// Returns at once; the detached thread outlives the call, hence the pid captured by value, and
// discards the exit status.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace korvane::sys::detail
