#pragma once
// Where a Windows test runs: on Windows or under wine, the paths of the Linux host that built it
// (where the build leaves what tests cannot make themselves) as the test names them, and the user
// it runs as. Windows only.

#include <windows.h>
// After windows.h, whose types it uses.
#include <sddl.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::testing {

// wine's own exports, which Windows does not have.
template <typename Function>
Function wine_export(const wchar_t* module, const char* name) {
    const HMODULE handle = GetModuleHandleW(module);
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

inline bool under_wine() {
    return wine_export<const char* (*)()>(L"ntdll.dll", "wine_get_version") != nullptr;
}

// The host's path as a path of this program under wine; none on Windows.
inline std::optional<std::filesystem::path> host_path(const std::string& unix_path) {
    using Convert = WCHAR* (*)(const char*);
    const auto convert = wine_export<Convert>(L"kernel32.dll", "wine_get_dos_file_name");
    if (convert == nullptr) return std::nullopt;
    WCHAR* dos = convert(unix_path.c_str());
    if (dos == nullptr) return std::nullopt;
    std::filesystem::path out(dos);
    HeapFree(GetProcessHeap(), 0, dos);
    return out;
}

// The security identifier of the user running the test, in its text form ("S-1-5-21-...").
inline std::wstring user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"(no token)";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    const bool got = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    wchar_t* text = nullptr;
    if (!got ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return L"(no user)";
    }
    std::wstring out = text;
    LocalFree(text);
    return out;
}

// The name of the mutex by which test processes take turns at the user's known folders: the
// tests that point them elsewhere (in the user's registry, which every test process of the prefix
// shares) and those that read where the system has them.
inline constexpr const wchar_t* kKnownFoldersTurn = L"Local\\korvane-test-user-folders";

// A turn at the user's known folders, for as long as it lives.
class KnownFoldersTurn {
  public:
    KnownFoldersTurn() : mutex_(CreateMutexW(nullptr, FALSE, kKnownFoldersTurn)) {
        if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
    }
    ~KnownFoldersTurn() {
        if (mutex_ == nullptr) return;
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    KnownFoldersTurn(const KnownFoldersTurn&) = delete;
    KnownFoldersTurn& operator=(const KnownFoldersTurn&) = delete;

  private:
    HANDLE mutex_;
};

}  // namespace korvane::testing
