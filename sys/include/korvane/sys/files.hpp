#pragma once
// Files the program writes for itself and then hands to other programs: a private folder, a new
// file written in it without following links, and the same file held open for reading while it is
// checked and used, with a way to tell that its path still names it.
//
// On Windows the held file is opened for reading with read-only sharing, so nobody can change or
// delete it while it is held; on Linux the private folder (mode 0700) keeps others out, and the
// device and inode tell that the path still names the file that was checked.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "korvane/sys/options.hpp"

namespace korvane::sys {

struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// A new folder that only this user may enter, made under `parent`; released, it is removed when
// it is empty by then.
class PrivateFolder {
  public:
    static std::expected<PrivateFolder, SysError> create(const std::filesystem::path& parent,
                                                         std::string_view prefix);
    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// An open file of the system, closed when released.
class FileHandle {
  public:
    FileHandle() = default;
    FileHandle(std::intptr_t handle, FileId id) : handle_(handle), id_(id) {}
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    std::intptr_t get() const { return handle_; }
    FileId id() const { return id_; }
    // Closes it now, with the error of the close.
    std::expected<void, SysError> close();

  private:
    std::intptr_t handle_ = -1;
    FileId id_;
};

// A file opened for writing, created or emptied; a link at its path is refused, not followed.
class NewFile {
  public:
    static std::expected<NewFile, SysError> create(const std::filesystem::path& path);

    std::expected<void, SysError> write(std::span<const std::uint8_t> bytes);
    // Writes what is buffered and closes the file.
    std::expected<void, SysError> close() { return handle_.close(); }
    FileId id() const { return handle_.id(); }

  private:
    explicit NewFile(FileHandle handle) : handle_(std::move(handle)) {}
    FileHandle handle_;
};

// A file open for reading only (others may only read it); a link at its path is refused.
class HeldFile {
  public:
    static std::expected<HeldFile, SysError> open(const std::filesystem::path& path);

    // Up to `buffer.size()` bytes from the current position; 0 at the end of the file.
    std::expected<std::size_t, SysError> read(std::span<std::uint8_t> buffer);
    FileId id() const { return handle_.id(); }
    // Success when `path` (not followed when it is a link) still names this very file.
    std::expected<void, SysError> check_path(const std::filesystem::path& path) const;

  private:
    explicit HeldFile(FileHandle handle) : handle_(std::move(handle)) {}
    FileHandle handle_;
};

// The error of a path that no longer names the file that was written or held.
SysError file_replaced_error();

// Removes a file; its failure is reported, for callers that may ignore it.
std::expected<void, SysError> remove_file(const std::filesystem::path& path);

}  // namespace korvane::sys
