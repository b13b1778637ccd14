#pragma once
// Child processes on Linux: started by absolute path with posix_spawn (never through a shell or a
// search of PATH), with their standard streams inherited or captured.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvane/sys/options.hpp"

namespace korvane::sys::detail {

// Starts `program` with `arguments` (argv[0] is the program's path). Standard input is /dev/null
// when `quiet`, and standard output and error then go to `output_fd` (or /dev/null when it is -1);
// otherwise the child shares this program's streams.
std::expected<pid_t, SysError> spawn(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments, bool quiet,
                                     int output_fd = -1);

struct Captured {
    int wait_status = 0;  // as waitpid gives it
    std::string output;   // standard output and error, at most 1 MiB
};

// Runs the program to its end with its output captured. Fails when it cannot start or does not end
// within `limit` (it is then killed).
std::expected<Captured, SysError> run_captured(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               std::chrono::milliseconds limit);

// Reaps the child in the background, for programs whose end is not waited for.
void reap_in_background(pid_t pid);

}  // namespace korvane::sys::detail
