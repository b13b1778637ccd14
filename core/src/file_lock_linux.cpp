// The Linux form of FileLock: flock on the lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_lock_native.hpp"

namespace korvane::folders::native_lock {

namespace {

std::unexpected<LockError> system_error(int code) {
    return std::unexpected(LockError{LockError::Kind::Io, std::strerror(code)});
}

}  // namespace

std::expected<std::intptr_t, LockError> open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return system_error(errno);
    return fd;
}

std::expected<bool, LockError> try_lock(std::intptr_t handle) {
    for (;;) {
        if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return system_error(errno);
    }
}

void close(std::intptr_t handle) noexcept {
    // Unlocked before it is closed: a child forked meanwhile holds the same open file, and
    // closing alone would leave the lock with it.
    ::flock(static_cast<int>(handle), LOCK_UN);
    ::close(static_cast<int>(handle));
}

}  // namespace korvane::folders::native_lock
