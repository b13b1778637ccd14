// Private files on Windows: a folder of our own under the temporary folder, with rights for the
// user and the system only, files created and held without following reparse points, and the held
// file shared for reading only.

#include "windows_text.hpp"
// After windows.h, whose types they use.
#include <rpc.h>
#include <sddl.h>

#include <vector>

#include "korvane/sys/files.hpp"

namespace korvane::sys {

namespace {

HANDLE as_handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The error of a path that names a link (a reparse point) where a file of its own must be.
SysError link_refused() {
    return SysError{ERROR_CANT_ACCESS_FILE, detail::system_message(ERROR_CANT_ACCESS_FILE)};
}

// A security descriptor, released with LocalFree.
struct LocalDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    LocalDescriptor() = default;
    LocalDescriptor(const LocalDescriptor&) = delete;
    LocalDescriptor& operator=(const LocalDescriptor&) = delete;
    ~LocalDescriptor() { LocalFree(descriptor); }
};

// The rights of the private folder: full control for the user running the program and for the
// system, inherited by what is made inside, and nothing inherited from the folder above.
std::expected<void, SysError> private_rights(LocalDescriptor& out) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return std::unexpected(detail::last_error());
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    const bool got = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    const SysError failure = got ? SysError{} : detail::last_error();
    CloseHandle(token);
    if (!got) return std::unexpected(failure);
    wchar_t* user = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &user)) {
        return std::unexpected(detail::last_error());
    }
    const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + user + L")(A;OICI;FA;;;SY)";
    LocalFree(user);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &out.descriptor, nullptr)) {
        return std::unexpected(detail::last_error());
    }
    return {};
}

}  // namespace

SysError file_replaced_error() {
    return SysError::ours("the file was replaced by another program");
}

std::expected<PrivateFolder, SysError> PrivateFolder::create(const std::filesystem::path& parent,
                                                             std::string_view prefix) {
    LocalDescriptor rights;
    if (auto made = private_rights(rights); !made) return std::unexpected(made.error());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, rights.descriptor, FALSE};
    for (int attempt = 0; attempt < 16; ++attempt) {
        UUID uuid;
        UuidCreate(&uuid);
        wchar_t suffix[40];
        swprintf(suffix, 40, L"%08lx%04x", uuid.Data1, uuid.Data2);
        std::filesystem::path path = parent / (detail::wide(prefix) + suffix);
        if (CreateDirectoryW(path.c_str(), &attributes)) return PrivateFolder(std::move(path));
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

// Opens `path` without following a reparse point there, sharing it as `share` allows; a reparse
// point (a link) is refused.
std::expected<FileHandle, SysError> open_file(const std::filesystem::path& path, DWORD access,
                                              DWORD share, DWORD disposition) {
    HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(detail::last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        const SysError error = detail::last_error();
        CloseHandle(file);
        return std::unexpected(error);
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        CloseHandle(file);
        return std::unexpected(link_refused());
    }
    return FileHandle(reinterpret_cast<std::intptr_t>(file), id_of(info));
}

}  // namespace

std::expected<NewFile, SysError> NewFile::create(const std::filesystem::path& path) {
    // Opened, not created afresh, so that a link found there is refused before anything of it
    // changes; the file is emptied once it is known to be one.
    auto handle = open_file(path, GENERIC_WRITE, 0, OPEN_ALWAYS);
    if (!handle) return std::unexpected(handle.error());
    if (!SetEndOfFile(as_handle(handle->get()))) return std::unexpected(detail::last_error());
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
