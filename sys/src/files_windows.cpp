// Private files on Windows: a folder of our own under the temporary folder, files created and
// held without following reparse points, and the held file shared for reading only.

#include <rpc.h>

#include "korvane/sys/files.hpp"
#include "windows_text.hpp"

namespace korvane::sys {

namespace {

HANDLE as_handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

std::expected<FileId, SysError> id_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return std::unexpected(detail::last_error());
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

SysError file_replaced_error() {
    return SysError::ours("the file was replaced by another program");
}

std::expected<PrivateFolder, SysError> PrivateFolder::create(const std::filesystem::path& parent,
                                                             std::string_view prefix) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        UUID uuid;
        UuidCreate(&uuid);
        wchar_t suffix[40];
        swprintf(suffix, 40, L"%08lx%04x", uuid.Data1, uuid.Data2);
        std::filesystem::path path = parent / (detail::wide(prefix) + suffix);
        // The folder inherits the user's temporary folder's rights, which only the user has.
        if (CreateDirectoryW(path.c_str(), nullptr)) return PrivateFolder(std::move(path));
        if (GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(detail::last_error());
    }
    return std::unexpected(detail::last_error());
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) RemoveDirectoryW(path_.c_str());
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

PrivateFolder::~PrivateFolder() {
    if (!path_.empty()) RemoveDirectoryW(path_.c_str());
}

std::expected<void, SysError> FileHandle::close() {
    if (handle_ == -1) return {};
    if (!CloseHandle(as_handle(std::exchange(handle_, -1)))) {
        return std::unexpected(detail::last_error());
    }
    return {};
}

namespace {

// Opens `path` without following a reparse point there, sharing it as `share` allows.
std::expected<FileHandle, SysError> open_file(const std::filesystem::path& path, DWORD access,
                                              DWORD share, DWORD disposition) {
    HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(detail::last_error());
    auto id = id_of(file);
    if (!id) {
        CloseHandle(file);
        return std::unexpected(id.error());
    }
    return FileHandle(reinterpret_cast<std::intptr_t>(file), *id);
}

}  // namespace

std::expected<NewFile, SysError> NewFile::create(const std::filesystem::path& path) {
    auto handle = open_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    if (!handle) return std::unexpected(handle.error());
    return NewFile(std::move(*handle));
}

std::expected<void, SysError> NewFile::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(as_handle(handle_.get()), bytes.data(), chunk, &written, nullptr)) {
            return std::unexpected(detail::last_error());
        }
        bytes = bytes.subspan(written);
    }
    return {};
}

std::expected<HeldFile, SysError> HeldFile::open(const std::filesystem::path& path) {
    // Others may read the file, never write or delete it, while it is held.
    auto handle = open_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (!handle) return std::unexpected(handle.error());
    return HeldFile(std::move(*handle));
}

std::expected<std::size_t, SysError> HeldFile::read(std::span<std::uint8_t> buffer) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!ReadFile(as_handle(handle_.get()), buffer.data(), want, &got, nullptr)) {
        return std::unexpected(detail::last_error());
    }
    return static_cast<std::size_t>(got);
}

std::expected<void, SysError> HeldFile::check_path(const std::filesystem::path& path) const {
    auto other = open_file(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (!other || other->id() != id()) return std::unexpected(file_replaced_error());
    return {};
}

std::expected<void, SysError> remove_file(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) return std::unexpected(detail::last_error());
    return {};
}

}  // namespace korvane::sys
