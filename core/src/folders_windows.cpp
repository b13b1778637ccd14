// The Windows forms of the known folders. Built only for Windows.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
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

void release_temp_dir() {}  // the system's folder stays

namespace {

std::unexpected<FileError> system_error(DWORD code) {
    return std::unexpected(FileError{last_error_text(code)});
}

// How long a replace waits for a file another program holds open: attempts, and the pause after
// each, a second in all.
constexpr int kReplaceAttempts = 50;
constexpr DWORD kReplacePauseMs = 20;

// A handle closed when released.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

// A security descriptor the system allocated, released with LocalFree.
struct LocalDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;  // inside `descriptor`
    LocalDescriptor() = default;
    LocalDescriptor(const LocalDescriptor&) = delete;
    LocalDescriptor& operator=(const LocalDescriptor&) = delete;
    ~LocalDescriptor() { LocalFree(descriptor); }
};

// The file to replace: the one `path` names, through any links on the way, and its rights.
struct Replaced {
    std::filesystem::path path;
    std::optional<LocalDescriptor> rights;  // none when there is no file yet
};

std::expected<void, DWORD> read_rights(HANDLE file, LocalDescriptor& rights) {
    const DWORD rc = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &rights.dacl, nullptr, &rights.descriptor);
    if (rc != ERROR_SUCCESS) return std::unexpected(rc);
    return {};
}

// Opens what `path` names, following links, for its final path and its rights. A path with
// nothing at it is replaced as it is; a link that names nothing is refused, as its file cannot be
// found.
std::expected<void, DWORD> find_replaced(const std::filesystem::path& path, Replaced& out) {
    Handle file(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (code == ERROR_FILE_NOT_FOUND && attributes == INVALID_FILE_ATTRIBUTES) {
            out.path = path;
            return {};
        }
        return std::unexpected(code);
    }
    std::wstring final_path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                                  static_cast<DWORD>(final_path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::unexpected(GetLastError());
        if (n < final_path.size()) {
            final_path.resize(n);
            break;
        }
        final_path.resize(n);
    }
    out.path = final_path;
    if (auto read = read_rights(file.get(), out.rights.emplace()); !read) return read;
    return {};
}

// Gives the new file the rights of the one it replaces, inherited ones included as the folder
// gives them, or no inheritance when the old file had none.
std::expected<void, DWORD> copy_rights(const LocalDescriptor& rights, HANDLE file) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(rights.descriptor, &control, &revision)) {
        return std::unexpected(GetLastError());
    }
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD rc =
        SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, rights.dacl, nullptr);
    if (rc != ERROR_SUCCESS) return std::unexpected(rc);
    return {};
}

bool write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

std::expected<void, FileError> replace_file(const std::filesystem::path& link_or_file,
                                            std::string_view bytes) {
    Replaced replaced;
    if (auto found = find_replaced(link_or_file, replaced); !found) {
        return system_error(found.error());
    }
    const std::filesystem::path& path = replaced.path;
    std::random_device random;
    std::filesystem::path temp;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && created == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t suffix[16];
        swprintf(suffix, 16, L".%08x.tmp", random());
        temp = path.parent_path() / (L"." + path.filename().wstring() + suffix);
        created = CreateFileW(temp.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (created == INVALID_HANDLE_VALUE) return system_error(GetLastError());
    DWORD code = 0;
    {
        const Handle file(created);
        if (replaced.rights) {
            if (auto copied = copy_rights(*replaced.rights, file.get()); !copied) {
                code = copied.error();
            }
        }
        if (code == 0 && (!write_all(file.get(), bytes) || !FlushFileBuffers(file.get()))) {
            code = GetLastError();
            if (code == 0) code = ERROR_WRITE_FAULT;  // a write that wrote nothing
        }
    }
    // The system refuses to replace a file that is open, even one opened with delete sharing,
    // and another program (another copy reading its settings) may hold it for a moment: the
    // rename is tried again for a while before the save fails.
    for (int attempt = 0; code == 0; ++attempt) {
        if (MoveFileExW(temp.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            break;
        }
        const DWORD failed = GetLastError();
        if ((failed != ERROR_ACCESS_DENIED && failed != ERROR_SHARING_VIOLATION) ||
            attempt == kReplaceAttempts) {
            code = failed;
            break;
        }
        Sleep(kReplacePauseMs);
    }
    if (code != 0) {
        DeleteFileW(temp.c_str());
        return system_error(code);
    }
    return {};
}

}  // namespace korvane::folders
