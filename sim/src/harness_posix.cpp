// The simulator as a child process with pipes for its stdin and stdout.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "harness_process.hpp"

extern char** environ;

namespace korvane::sim {

struct Simulator::Process {
    std::string dir;
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;

    ~Process() {
        if (pid > 0) {
            // Closing its stdin ends it; it is killed when it does not end in time.
            ::close(to_child);
            to_child = -1;
            auto deadline = std::chrono::steady_clock::now() + detail::kGuard;
            int status = 0;
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (to_child >= 0) ::close(to_child);
        if (from_child >= 0) ::close(from_child);
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

void Simulator::ProcessEnd::operator()(Process* process) const {
    delete process;
}

namespace detail {

Simulator::Process* start_simulator(const std::string& program, std::string& socket_address) {
    // A simulator that died must reach the test as a SimulatorError from the next command, not
    // end the test process with SIGPIPE when that command is written to its closed stdin.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    auto process = std::make_unique<Simulator::Process>();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-sim-XXXXXX";
    if (pattern.size() > 80) pattern = "/tmp/korvane-sim-XXXXXX";  // a socket path is short
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw SimulatorError(
            fmt::format("cannot make a folder for the bus: {}", std::strerror(errno)));
    }
    process->dir = pattern;
    socket_address = process->dir + "/bus.sock";

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw SimulatorError("cannot make pipes for the simulator");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = program;
    std::vector<char*> argv = {path.data(), const_cast<char*>("--socket"),
                               socket_address.data(), nullptr};
    int r = ::posix_spawn(&process->pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    process->to_child = in[1];
    process->from_child = out[0];
    if (r != 0) {
        process->pid = -1;
        throw SimulatorError(fmt::format("cannot start {}: {}", program, std::strerror(r)));
    }
    // A device answers a transfer at once, whatever the host is busy with. The simulator stands
    // in for the devices, so where the system allows it (as root) it runs ahead of the tests'
    // own threads: on a loaded machine it then keeps within the host's short read limits (a
    // 100 ms wait for more input while stale input is thrown away) as hardware would.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(process->pid), -10);
    return process.release();
}

void write_all(Simulator::Process& process, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(process.to_child, text.data() + done, text.size() - done);
        if (n <= 0) throw SimulatorError("cannot write to the simulator");
        done += static_cast<std::size_t>(n);
    }
}

std::size_t read_some(Simulator::Process& process, char* buffer, std::size_t size,
                      std::chrono::milliseconds limit) {
    pollfd p{process.from_child, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n <= 0) return 0;
    ssize_t got = ::read(process.from_child, buffer, size);
    if (got <= 0) throw SimulatorError("the simulator ended");
    return static_cast<std::size_t>(got);
}

}  // namespace detail

}  // namespace korvane::sim
