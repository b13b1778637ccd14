// What the test package's custom action runs, for the installer tests (Windows only):
//   installer_helper exit <code>      exits with the code;
//   installer_helper wait <folder>    makes <folder>\started, waits until <folder>\go is there
//                                     (at most two minutes), makes <folder>\finished and fails.
// The folder is the rest of the command line, blanks and all: a property's value holds no quotes
// the Windows Installer would pass on.

#include <windows.h>

#include <cwchar>
#include <string>

namespace {

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void touch(const std::wstring& path) {
    CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"exit") return std::wcstol(argv[2], nullptr, 10);
    if (argc >= 3 && std::wstring(argv[1]) == L"wait") {
        std::wstring folder = argv[2];
        for (int i = 3; i < argc; ++i) folder += std::wstring(L" ") + argv[i];
        touch(folder + L"\\started");
        for (int i = 0; i < 6000 && !exists(folder + L"\\go"); ++i) Sleep(20);
        touch(folder + L"\\finished");
        return 1;
    }
    return 2;
}
