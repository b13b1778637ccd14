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

void close_handle(std::intptr_t& handle) {
    if (handle != -1) CloseHandle(as_handle(std::exchange(handle, -1)));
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

std::expected<NewFile, SysError> NewFile::create(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(detail::last_error());
    auto id = id_of(file);
    if (!id) {
        CloseHandle(file);
        return std::unexpected(id.error());
    }
    return NewFile(reinterpret_cast<std::intptr_t>(file), *id);
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), id_(other.id_) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        close_handle(handle_);
        handle_ = std::exchange(other.handle_, -1);
        id_ = other.id_;
    }
    return *this;
}

NewFile::~NewFile() {
    close_handle(handle_);
}

std::expected<void, SysError> NewFile::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
            return std::unexpected(detail::last_error());
        }
        bytes = bytes.subspan(written);
    }
    return {};
}

std::expected<void, SysError> NewFile::close() {
    if (handle_ == -1) return {};
    if (!CloseHandle(as_handle(std::exchange(handle_, -1)))) {
        return std::unexpected(detail::last_error());
    }
    return {};
}

std::expected<HeldFile, SysError> HeldFile::open(const std::filesystem::path& path) {
    // Others may read the file, never write or delete it, while it is held.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(detail::last_error());
    auto id = id_of(file);
    if (!id) {
        CloseHandle(file);
        return std::unexpected(id.error());
    }
    return HeldFile(reinterpret_cast<std::intptr_t>(file), *id);
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), id_(other.id_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        close_handle(handle_);
        handle_ = std::exchange(other.handle_, -1);
        id_ = other.id_;
    }
    return *this;
}

HeldFile::~HeldFile() {
    close_handle(handle_);
}

std::expected<std::size_t, SysError> HeldFile::read(std::span<std::uint8_t> buffer) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr)) {
        return std::unexpected(detail::last_error());
    }
    return static_cast<std::size_t>(got);
}

std::expected<void, SysError> HeldFile::check_path(const std::filesystem::path& path) const {
    HANDLE other = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (other == INVALID_HANDLE_VALUE) return std::unexpected(file_replaced_error());
    auto id = id_of(other);
    CloseHandle(other);
    if (!id || *id != id_) return std::unexpected(file_replaced_error());
    return {};
}

std::expected<void, SysError> remove_file(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) return std::unexpected(detail::last_error());
    return {};
}

}  // namespace korvane::sys
