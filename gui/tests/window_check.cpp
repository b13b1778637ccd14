// The Windows program as a user runs it: started with the system's own platform (a real window on
// the desktop, not Qt's offscreen one), its main window waited for, closed as the title bar's
// close button closes it, and its end with status 0 seen. Windows only; under wine on a virtual
// display (window_under_wine.sh).
//
//     korvane_window_check PROGRAM.exe TITLE [RESULT]
//
// It ends with status 0 when all went so; its status is also written into the file RESULT (a
// path of the host that built it, under wine), for a caller that cannot see the status (wine's
// desktop program, which starts it on a desktop of its own).
// The program runs with user folders of the check's own (with usage data off, so that nothing is
// sent) and a release bucket that refuses connections at once, so that it reaches nothing
// outside.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "signing_kit.hpp"
#include "user_folders.hpp"
#include "windows_host.hpp"

namespace {

struct Found {
    DWORD process = 0;
    HWND window = nullptr;
};

// A visible top-level window of the process, with no owner and a title.
BOOL CALLBACK find_window(HWND window, LPARAM data) {
    auto* found = reinterpret_cast<Found*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != found->process || !IsWindowVisible(window) ||
        GetWindow(window, GW_OWNER) != nullptr || GetWindowTextLengthW(window) == 0) {
        return TRUE;
    }
    found->window = window;
    return FALSE;
}

std::wstring title_of(HWND window) {
    wchar_t text[256] = {};
    GetWindowTextW(window, text, 256);
    return text;
}

// Hang guards only: each wait ends as soon as what it waits for happens.
constexpr DWORD kWindowLimitMs = 180'000;
constexpr DWORD kEndLimitMs = 120'000;

int check(const std::wstring& program, const std::wstring& title) {
    korvane::testing::TempFolder home("korvane-window-");
    korvane::testing::UserFolders folders(home / "roaming", home / "local");
    std::filesystem::create_directories(home / "roaming" / "Korvane");
    std::ofstream(home / "roaming" / "Korvane" / "settings.json", std::ios::binary)
        << "{\n  \"channel\": \"stable\",\n  \"telemetry\": false,\n  \"installation_id\": "
           "\"00112233445566778899aabbccddeeff\"\n}";
    korvane::testing::set_env("KORVANE_RELEASES_BASE_URL", "https://127.0.0.1:9");
    // The system's platform, whatever the tests' environment says.
    korvane::testing::unset_env("QT_QPA_PLATFORM");

    std::wstring command = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started)) {
        std::fprintf(stderr, "could not start the program (error %lu)\n", GetLastError());
        return 1;
    }
    CloseHandle(started.hThread);
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        TerminateProcess(started.hProcess, 99);
        CloseHandle(started.hProcess);
        return 1;
    };

    Found found{started.dwProcessId};
    const ULONGLONG begun = GetTickCount64();
    while (found.window == nullptr) {
        if (WaitForSingleObject(started.hProcess, 100) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(started.hProcess, &code);
            std::fprintf(stderr, "the program ended (status %lu) before its window showed\n",
                         code);
            CloseHandle(started.hProcess);
            return 1;
        }
        EnumWindows(find_window, reinterpret_cast<LPARAM>(&found));
        if (found.window == nullptr && GetTickCount64() - begun > kWindowLimitMs) {
            return fail("no window showed");
        }
    }
    const std::wstring shown = title_of(found.window);
    std::printf("window shown after %llu ms: \"%ls\"\n", GetTickCount64() - begun, shown.c_str());
    if (shown != title) return fail("the window shown is not the main window");
    RECT area{};
    GetWindowRect(found.window, &area);
    if (area.right - area.left < 200 || area.bottom - area.top < 200) {
        return fail("the main window is smaller than 200 x 200");
    }

    // What the close button of the title bar sends.
    PostMessageW(found.window, WM_SYSCOMMAND, SC_CLOSE, 0);
    if (WaitForSingleObject(started.hProcess, kEndLimitMs) != WAIT_OBJECT_0) {
        return fail("the program did not end after its window was closed");
    }
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    CloseHandle(started.hProcess);
    std::printf("the program ended with status %lu\n", code);
    return code == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: korvane_window_check PROGRAM.exe TITLE [RESULT]\n");
        return 2;
    }
    // Paths of the host as such (under wine), Windows paths as they are.
    auto windows_path = [](const wchar_t* given) {
        const std::filesystem::path path(given);
        if (given[0] != L'/') return path;
        return korvane::testing::host_path(path.string()).value_or(path);
    };
    int status = 1;
    try {
        status = check(windows_path(argv[1]).wstring(), argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (argc == 4) {
        std::ofstream(windows_path(argv[3]), std::ios::binary) << status << "\n";
    }
    return status;
}
