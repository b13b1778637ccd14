#pragma once
// Where a Windows test runs: on Windows or under wine, and the paths of the Linux host that
// built it (where the build leaves what tests cannot make themselves), as the test names them.
// Windows only.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace korvane::testing
