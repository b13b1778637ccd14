// The Windows form of FileLock: LockFileEx on the lock file's first byte. Built only for Windows.
#include <windows.h>

#include "file_lock_native.hpp"
#include "windows_text.hpp"

namespace korvane::folders::native_lock {

namespace {

HANDLE file_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::unexpected<LockError> system_error(DWORD code) {
    return std::unexpected(LockError{LockError::Kind::Io, last_error_text(code)});
}

}  // namespace

std::expected<std::intptr_t, LockError> open(const std::filesystem::path& path) {
    // Shared in every way: the lock is the byte range, not the file's sharing mode, which would
    // turn a second copy away at once instead of letting it wait.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return system_error(GetLastError());
    return reinterpret_cast<std::intptr_t>(file);
}

std::expected<bool, LockError> try_lock(std::intptr_t handle) {
    OVERLAPPED at{};  // offset 0; the byte need not exist
    if (LockFileEx(file_of(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at)) {
        return true;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION) return false;
    return system_error(code);
}

void close(std::intptr_t handle) noexcept {
    // The system lets a lock go when its handle is closed, but only some time after; unlocked
    // first, it is free at once. (Unlocking a byte that was never locked fails, harmlessly.)
    OVERLAPPED at{};
    UnlockFileEx(file_of(handle), 0, 1, 0, &at);
    CloseHandle(file_of(handle));
}

}  // namespace korvane::folders::native_lock
