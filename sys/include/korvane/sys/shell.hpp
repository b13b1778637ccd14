#pragma once
// Opening a folder with the desktop's file manager (the shell's open action).

#include <expected>
#include <filesystem>

#include "korvane/sys/options.hpp"

namespace korvane::sys {

// Asks the desktop to show the folder and returns at once; what the file manager does is not
// waited for nor checked. Fails only when the request could not be made. On Linux it runs
// `Options::opener` (xdg-open) with the folder as its one argument, without a shell; when that
// program cannot be started the error's text names it ("/usr/bin/xdg-open: No such file or
// directory").
std::expected<void, SysError> open_folder(const Options& options,
                                          const std::filesystem::path& folder);

}  // namespace korvane::sys
