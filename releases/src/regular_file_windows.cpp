#include <windows.h>

#include <cerrno>

#include "regular_file.hpp"

namespace korvane::releases::detail {

using j2534::IoError;

namespace {

// The system's error as the errno of the same meaning, so that its kind reads as on any system.
IoError windows_error(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return IoError::from_errno(EACCES);
        case ERROR_DIRECTORY:
            return IoError::from_errno(ENOTDIR);
        case ERROR_FILENAME_EXCED_RANGE:
            return IoError::from_errno(ENAMETOOLONG);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return IoError::from_errno(ENOMEM);
        default:
            return IoError::from_errno(EIO);
    }
}

}  // namespace

std::expected<std::optional<std::string>, IoError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
    // Others may read, write, rename or delete it meanwhile, as on any other system; a folder
    // opens too (backup semantics), so that it is told apart from a file that cannot be read.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
        return std::unexpected(windows_error(code));
    }
    struct Closer {
        HANDLE handle;
        ~Closer() { ::CloseHandle(handle); }
    } closer{file};
    // A pipe or a device (a serial port, NUL, the console) is no file of ours.
    if (::GetFileType(file) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) {
        return std::unexpected(windows_error(::GetLastError()));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(IoError::from_errno(EISDIR));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return std::nullopt;
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            return std::unexpected(windows_error(::GetLastError()));
        }
        if (n == 0) break;
        text.append(buffer, n);
        if (text.size() > max_bytes) return std::nullopt;  // it grew while it was read
    }
    return text;
}

}  // namespace korvane::releases::detail
