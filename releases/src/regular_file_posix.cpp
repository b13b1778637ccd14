#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "regular_file.hpp"

namespace korvane::releases::detail {

using j2534::IoError;

std::expected<std::optional<std::string>, IoError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
    // Opened without waiting: a pipe in the file's place is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(IoError::from_errno(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat file {};
    if (::fstat(fd, &file) != 0) return std::unexpected(IoError::from_errno(errno));
    if (S_ISDIR(file.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(file.st_mode) || static_cast<std::uint64_t>(file.st_size) > max_bytes) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_bytes) return std::nullopt;  // it grew while it was read
    }
    return text;
}

}  // namespace korvane::releases::detail
