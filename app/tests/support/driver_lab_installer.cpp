// What the driver lab's package runs while the Windows Installer installs it (Windows only):
//
//     driver_lab_installer PACKAGE CONFIGAPP REBOOT UILEVEL
//
// the package's path and the installer's properties of those names. It finds the lab's folder
// in the registry (HKLM\SOFTWARE\Korvane Tests\Driver Lab, "Work"), writes the four, one a line,
// to its file `record`, copies the package to `installer-copy`, and follows the lab's
// `instructions`, one a line:
//     register VERSION   writes the driver's version where the driver registers it
//     hold               makes `started`, waits until `go` is there (at most two minutes), then
//                        makes `finished`
//     exit CODE          exits with CODE (any other code than 0 fails the install)

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::wstring lab_folder() {
    wchar_t buffer[2048];
    DWORD size = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Korvane Tests\\Driver Lab", L"Work",
                     RRF_RT_REG_SZ, &type, buffer, &size) != ERROR_SUCCESS) {
        return {};
    }
    return buffer;
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void touch(const std::wstring& path) {
    CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

bool register_version(const std::wstring& version) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\PassThruSupport.04.04\\Korvane", 0, nullptr,
                        0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const auto bytes = static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t));
    const bool ok =
        RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                       bytes) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring work = lab_folder();
    if (work.empty() || argc != 5) return 90;
    {
        std::ofstream record(std::filesystem::path(work + L"\\record"), std::ios::binary);
        for (int i = 1; i < argc; ++i) record << utf8(argv[i]) << '\n';
    }
    CopyFileW(argv[1], (work + L"\\installer-copy").c_str(), FALSE);

    std::ifstream instructions(std::filesystem::path(work + L"\\instructions"));
    int code = 0;
    for (std::string line; std::getline(instructions, line);) {
        std::istringstream words(line);
        std::string what, value;
        words >> what >> value;
        if (what == "register" && !register_version(std::wstring(value.begin(), value.end()))) {
            return 91;
        }
        if (what == "hold") {
            touch(work + L"\\started");
            for (int i = 0; i < 6000 && !exists(work + L"\\go"); ++i) Sleep(20);
            touch(work + L"\\finished");
        }
        if (what == "exit") code = std::atoi(value.c_str());
    }
    return code;
}
