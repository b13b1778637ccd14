#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "korvane/core/folders.hpp"

namespace korvane::folders {

namespace {

// An environment variable that names an absolute path. The base-directory rules say that a
// relative path in these variables is invalid and is to be ignored, like an empty one.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home() {
    if (auto h = absolute_env("HOME")) return h;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> base_dir(const char* variable, std::string_view fallback) {
    if (auto dir = absolute_env(variable)) return dir;
    auto h = home();
    if (!h) return std::nullopt;
    return *h / fallback;
}

std::mutex g_temp_mutex;
std::optional<std::filesystem::path> g_temp;  // guarded by g_temp_mutex

void remove_temp_if_empty() {
    std::lock_guard lock(g_temp_mutex);
    if (g_temp) ::rmdir(g_temp->c_str());  // fails, harmlessly, unless empty
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data() {
    return base_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data() {
    return base_dir("XDG_DATA_HOME", ".local/share");
}

std::string FolderError::text() const {
    return "Could not create the temporary folder: " + detail;
}

std::expected<std::filesystem::path, FolderError> temp_dir() {
    std::lock_guard lock(g_temp_mutex);
    if (g_temp) return *g_temp;
    std::filesystem::path parent = absolute_env("TMPDIR").value_or("/tmp");
    std::string pattern = (parent / "korvane-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(FolderError{std::strerror(errno)});
    }
    static const bool registered = (std::atexit(remove_temp_if_empty), true);
    (void)registered;
    g_temp = std::filesystem::path(pattern);
    return *g_temp;
}

void release_temp_dir() {
    std::lock_guard lock(g_temp_mutex);
    if (g_temp && ::rmdir(g_temp->c_str()) == 0) g_temp.reset();  // kept unless empty
}

namespace {

std::unexpected<FileError> system_error(int code) {
    return std::unexpected(FileError{std::strerror(code)});
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A new file beside `path`, named so that it cannot be taken for the file itself.
int create_sibling(const std::filesystem::path& path, std::filesystem::path& created) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", random());
        created = path.parent_path() / ("." + path.filename().string() + suffix);
        int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The file that `path` names: a link is followed, through further links, to the path it points
// at (which need not exist yet); a path that is no link is itself.
std::expected<std::filesystem::path, int> link_target(std::filesystem::path path) {
    constexpr int kMaxLinks = 40;  // the system's own limit when it resolves a path
    for (int links = 0; links < kMaxLinks; ++links) {
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) return path;
        std::error_code error;
        std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error) return std::unexpected(error.value());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return std::unexpected(ELOOP);
}

}  // namespace

std::expected<void, FileError> replace_file(const std::filesystem::path& link_or_file,
                                            std::string_view bytes) {
    auto resolved = link_target(link_or_file);
    if (!resolved) return system_error(resolved.error());
    const std::filesystem::path& path = *resolved;
    std::filesystem::path temp;
    int fd = create_sibling(path, temp);
    if (fd < 0) return system_error(errno);
    // The new file keeps the permissions of the one it replaces.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(fd, old.st_mode & 07777) != 0) {
        int code = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return system_error(code);
    }
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return system_error(code);
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return system_error(code);
    }
    // Make the rename itself durable; the new file is in place whether or not this works.
    std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace korvane::folders
