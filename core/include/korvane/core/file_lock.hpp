#pragma once
// An exclusive advisory lock held on a file of its own, between the copies of the program and
// between the threads of one: while a FileLock holds it, every other attempt on the same file
// waits, in this process or another. On Linux it is flock on the file, on Windows LockFileEx on
// its first byte. The system lets it go when its holder ends, however it ends, so a copy that
// crashed holding it stops no one.
//
// The lock file is made when it is missing and is never removed (a lock file removed while
// another copy waits on it would let two copies in at once). Lock a file of its own, never the
// file it guards: that one may be replaced, and a lock on a replaced file guards nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace korvane::folders {

struct LockError {
    enum class Kind : std::uint8_t { Busy, Io };
    Kind kind = Kind::Io;
    std::string detail;  // Io: the system's text

    // Busy: "The file stayed locked by another program"; Io: the system's text.
    std::string text() const;
};

class FileLock {
  public:
    // Waits at most `wait` for the lock on the file at `path` (made when missing; its folder must
    // exist). Busy when another holder still had it by then; Io when the file cannot be opened or
    // locked.
    static std::expected<FileLock, LockError> acquire(const std::filesystem::path& path,
                                                      std::chrono::milliseconds wait);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // lets the lock go

  private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    void release() noexcept;

    std::intptr_t handle_ = -1;  // the lock file's descriptor, or its handle on Windows
};

}  // namespace korvane::folders
