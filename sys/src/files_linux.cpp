/*
 * Makes private folders, writes new files and reads held ones through file descriptors, reporting
 * system failures as SysError values built from errno. Both ways of opening a file go through
 * open_file, which records the device and inode of what it opened; check_path later compares that
 * pair with what the path names now. A folder or descriptor has one owner, and a move leaves an
 * empty path or -1 behind, so the source releases nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "korvane/sys/files.hpp"

namespace korvane::sys {

namespace {

// Reads errno, so it must run straight after the failed call, before another call can overwrite
// it.
std::unexpected<SysError> os_error() {
    return std::unexpected(SysError::from_errno(errno));
}

// An inode number is unique only within its device, so both are kept.
FileId id_of(const struct stat& st) {
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

SysError file_replaced_error() {
    return SysError::ours("the file was replaced by another program");
}

std::expected<PrivateFolder, SysError> PrivateFolder::create(const std::filesystem::path& parent,
                                                             std::string_view prefix) {
    // mkdtemp replaces the six X characters in place, so afterwards this string holds the real
    // folder name.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return os_error();  // mode 0700
    return PrivateFolder(std::filesystem::path(pattern));
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) ::rmdir(path_.c_str());
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

PrivateFolder::~PrivateFolder() {
    if (!path_.empty()) ::rmdir(path_.c_str());  // fails, harmlessly, unless empty
}

std::expected<void, SysError> FileHandle::close() {
    if (handle_ < 0) return {};
    // The handle becomes -1 before the result is known, so a failed close is never repeated on a
    // number that may already belong to another file.
    if (::close(static_cast<int>(std::exchange(handle_, -1))) != 0) return os_error();
    return {};
}

namespace {

// Opens `path` without following a link there, and names the file it opened.
std::expected<FileHandle, SysError> open_file(const std::filesystem::path& path, int flags,
                                              bool regular_only) {
    // O_NOFOLLOW guards only the last part of the path; links in parent folders are still
    // followed. The mode 0600 matters only when O_CREAT makes the file.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(SysError::from_errno(code));
    }
    // The handle owns the descriptor from here on, so the refusal below closes it too.
    FileHandle handle(fd, id_of(st));
    if (regular_only && !S_ISREG(st.st_mode)) {
        return std::unexpected(SysError::from_errno(EINVAL));
    }
    return handle;
}

}  // namespace

std::expected<NewFile, SysError> NewFile::create(const std::filesystem::path& path) {
    auto handle = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, true);
    if (!handle) return std::unexpected(handle.error());
    return NewFile(std::move(*handle));
}

std::expected<void, SysError> NewFile::write(std::span<const std::uint8_t> bytes) {
    if (handle_.get() < 0) return std::unexpected(SysError::from_errno(EBADF));
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_.get()), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error();
        // A write may take fewer bytes than asked: 4096 taken of 10000 leaves 5904 for the next
        // round.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<HeldFile, SysError> HeldFile::open(const std::filesystem::path& path) {
    auto handle = open_file(path, O_RDONLY, false);
    if (!handle) return std::unexpected(handle.error());
    return HeldFile(std::move(*handle));
}

std::expected<std::size_t, SysError> HeldFile::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_.get()), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error();
        // May be less than the buffer holds; 0 means end of file when the buffer is not empty.
        return static_cast<std::size_t>(n);
    }
}

std::expected<void, SysError> HeldFile::check_path(const std::filesystem::path& path) const {
    struct stat st {};
    // lstat does not follow a link at the path, so a link put in the file's place is refused even
    // if it leads to the same file.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::unexpected(file_replaced_error());
        return os_error();
    }
    if (!S_ISREG(st.st_mode) || id_of(st) != id()) return std::unexpected(file_replaced_error());
    return {};
}

std::expected<void, SysError> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return os_error();
    return {};
}

}  // namespace korvane::sys
