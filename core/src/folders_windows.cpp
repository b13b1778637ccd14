// The Windows forms of the known folders. Built only for Windows.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <random>

#include "korvane/core/folders.hpp"
#include "windows_text.hpp"

namespace korvane::folders {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    // No flags and no user token: the folder of the user running the program.
    HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(hr) && path != nullptr) out = std::filesystem::path(path);
    CoTaskMemFree(path);
    return out;
}

std::mutex g_temp_mutex;
std::optional<std::filesystem::path> g_temp;

}  // namespace

std::optional<std::filesystem::path> roaming_app_data() {
    return known_folder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> local_app_data() {
    return known_folder(FOLDERID_LocalAppData);
}

std::string FolderError::text() const {
    return "Could not create the temporary folder: " + detail;
}

// The user's temporary folder as the system gives it; it is already private to the user.
std::expected<std::filesystem::path, FolderError> temp_dir() {
    std::lock_guard lock(g_temp_mutex);
    if (g_temp) return *g_temp;
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH)
        return std::unexpected(FolderError{last_error_text(GetLastError())});
    g_temp = std::filesystem::path(std::wstring(buffer, n));
    return *g_temp;
}

std::expected<void, FileError> replace_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
    std::random_device random;
    std::filesystem::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t suffix[16];
        swprintf(suffix, 16, L".%08x.tmp", random());
        temp = path.parent_path() / (L"." + path.filename().wstring() + suffix);
        file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE)
        return std::unexpected(FileError{last_error_text(GetLastError())});
    bool ok = true;
    while (ok && !bytes.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        ok = WriteFile(file, bytes.data(), chunk, &written, nullptr) && written > 0;
        bytes.remove_prefix(written);
    }
    ok = ok && FlushFileBuffers(file);
    DWORD code = ok ? 0 : GetLastError();
    CloseHandle(file);
    if (ok && !MoveFileExW(temp.c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        code = GetLastError();
    }
    if (!ok) {
        DeleteFileW(temp.c_str());
        return std::unexpected(FileError{last_error_text(code)});
    }
    return {};
}

}  // namespace korvane::folders
