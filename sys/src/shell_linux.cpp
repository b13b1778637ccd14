#include "korvane/sys/shell.hpp"
#include "process_linux.hpp"

namespace korvane::sys {

std::expected<void, SysError> open_folder(const Options& options,
                                          const std::filesystem::path& folder) {
    if (!folder.is_absolute()) {
        return std::unexpected(SysError::ours(folder.string() + " is not an absolute path"));
    }
    auto pid = detail::spawn(options.opener, {folder.string()}, true);
    if (!pid) {
        // Say which program could not be started: a missing opener is the usual cause.
        return std::unexpected(
            SysError{pid.error().code, options.opener.string() + ": " + pid.error().message});
    }
    detail::reap_in_background(*pid);
    return {};
}

}  // namespace korvane::sys
