#include "korvane/core/file_lock.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "file_lock_native.hpp"

namespace korvane::folders {

namespace {

// The system offers no timed wait for the lock, so it is tried again, at first at once and then
// every few milliseconds: a save holds it for a moment only.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{8};

}  // namespace

std::string LockError::text() const {
    return kind == Kind::Busy ? "The file stayed locked by another program" : detail;
}

std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& path,
                                                     std::chrono::milliseconds wait) {
    auto handle = native_lock::open(path);
    if (!handle) return std::unexpected(std::move(handle.error()));
    FileLock lock(*handle);  // closes the file on every way out but success
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
        auto taken = native_lock::try_lock(lock.handle_);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken) return lock;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::unexpected(LockError{LockError::Kind::Busy, {}});
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

void FileLock::release() noexcept {
    if (handle_ != -1) native_lock::close(std::exchange(handle_, -1));
}

}  // namespace korvane::folders
