/*
 * Opens a folder with the shell's "open" verb and turns the call's numeric answer into success or
 * a SysError.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "korvane/sys/shell.hpp"
#include "windows_text.hpp"

namespace korvane::sys {

std::expected<void, SysError> open_folder(const Options&, const std::filesystem::path& folder) {
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Despite its handle type, the result is a number, and success is above 32.
    if (rc <= 32) return std::unexpected(SysError::ours("the folder could not be opened"));
    return {};
}

}  // namespace korvane::sys
