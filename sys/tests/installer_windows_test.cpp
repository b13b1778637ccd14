// The Windows Installer run on Windows with the test package the build makes with wixl, the
// program's own path and the shell's open action.

#include <gtest/gtest.h>

#include "korvane/sys/installer.hpp"
#include "korvane/sys/registry.hpp"
#include "korvane/sys/shell.hpp"
#include "signing_kit.hpp"
#include "sys_testing.hpp"
#include "windows_host.hpp"
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace sys = korvane::sys;
namespace rt = korvane::rt;
using korvane::testing::TempFolder;
using korvane::testing::utf16z;

namespace {

constexpr std::string_view kValueKey = "SOFTWARE\\Korvane Tests\\Installer";

fs::path beside_this_program(const fs::path& name) {
    return sys::own_executable().value().parent_path() / name;
}

// Waits, as a hang guard, until `done` holds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The running processes of the program `name` ("msiexec.exe"), those this one started when
// `children_only`.
std::vector<DWORD> processes_of(const wchar_t* name, bool children_only) {
    std::vector<DWORD> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, name) == 0 &&
            (!children_only || entry.th32ParentProcessID == GetCurrentProcessId())) {
            out.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return out;
}

bool msiexec_runs() {
    return !processes_of(L"msiexec.exe", false).empty();
}

// One installer run at a time across the test processes, as the Windows Installer runs one
// install at a time.
class WindowsInstaller : public ::testing::Test {
  protected:
    void SetUp() override {
        lock_ = CreateMutexW(nullptr, FALSE, L"Local\\korvane-installer-tests");
        ASSERT_NE(lock_, nullptr);
        WaitForSingleObject(lock_, INFINITE);
        ASSERT_TRUE(fs::exists(package_)) << package_;
        ASSERT_TRUE(fs::exists(helper_)) << helper_;
    }
    void TearDown() override {
        ReleaseMutex(lock_);
        CloseHandle(lock_);
    }

    std::expected<std::uint32_t, sys::SysError> run(sys::InstallerCommand command) {
        auto code = runtime_.block_on(sys::run_installer(sys::Options{}, std::move(command)));
        if (!code) {
            ADD_FAILURE() << code.error().text();
            return std::unexpected(sys::SysError::ours("the task ended without a result"));
        }
        return *code;
    }

    sys::RegistryRead installed_value() const {
        return sys::read_machine_value(sys::Options{}, kValueKey, sys::RegistryView::Native,
                                       "Value");
    }

    // The package is in a folder whose name, like its own, holds blanks.
    const fs::path package_ = beside_this_program("installer packages/Korvane Test Package.msi");
    const fs::path helper_ = beside_this_program("sys_installer_helper.exe");
    rt::Runtime runtime_{{.workers = 1}};
    HANDLE lock_ = nullptr;
};

}  // namespace

TEST_F(WindowsInstaller, InstallsWithThePropertyAndRemovesAgain) {
    auto installed = run({{"/i", package_.string(), "/qn", "HELPER=" + helper_.string()},
                          "HELPERARGS=\"exit 0\" "
                          "KORVANETESTVALUE=\"C:\\Program Files\\Korvane app\\korvane.exe\""});
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    EXPECT_EQ(*installed, 0u);
    EXPECT_EQ(installed_value(),
              sys::RegistryRead(sys::RegistryValue{
                  sys::kRegSz, utf16z(u"C:\\Program Files\\Korvane app\\korvane.exe")}));

    auto removed = run({{"/x", package_.string(), "/qn"}, std::nullopt});
    ASSERT_TRUE(removed.has_value()) << removed.error().text();
    EXPECT_EQ(*removed, 0u);
    EXPECT_FALSE(std::holds_alternative<sys::RegistryValue>(installed_value()));
}

// The exit code comes whole, as the system reports it, not cut to a byte. wine's installer gives
// codes of its own for the same failures.
TEST_F(WindowsInstaller, ExitCodesAsWindowsReportsThem) {
    TempFolder folder;
    const struct {
        const char* name;
        sys::InstallerCommand command;
        std::uint32_t windows;
        std::uint32_t wine;
    } cases[] = {
        {"no such package",
         {{"/i", (folder / "missing.msi").string(), "/qn"}, std::nullopt},
         1619,  // ERROR_INSTALL_PACKAGE_OPEN_FAILED
         2},    // ERROR_FILE_NOT_FOUND
        {"a custom action that fails",
         {{"/i", package_.string(), "/qn", "HELPER=" + helper_.string()}, "HELPERARGS=\"exit 7\""},
         1603,   // ERROR_INSTALL_FAILURE
         1627},  // ERROR_FUNCTION_FAILED
    };
    for (const auto& c : cases) {
        auto code = run(c.command);
        ASSERT_TRUE(code.has_value()) << c.name << ": " << code.error().text();
        EXPECT_EQ(*code, korvane::testing::under_wine() ? c.wine : c.windows) << c.name;
    }
    EXPECT_FALSE(std::holds_alternative<sys::RegistryValue>(installed_value()))
        << "a failed install is rolled back";
}

TEST_F(WindowsInstaller, AnAbortEndsTheWaitAndLeavesTheInstallerRunning) {
    TempFolder folder;
    // The package's custom action waits until the test lets it go on, then fails the install.
    sys::InstallerCommand command{{"/i", package_.string(), "/qn", "HELPER=" + helper_.string()},
                                  "HELPERARGS=\"wait " + folder.path().string() + "\""};
    auto task = runtime_.spawn(sys::run_installer(sys::Options{}, std::move(command)));
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "started"); }));
    task.abort();
    auto result = task.join_for(std::chrono::seconds(20));
    ASSERT_TRUE(result.has_value()) << "the wait did not end with the abort";
    ASSERT_FALSE(result->has_value()) << "the task ended with a result instead";
    EXPECT_TRUE(result->error().aborted());

    std::ofstream(folder / "go") << "";
    EXPECT_TRUE(eventually([&] { return fs::exists(folder / "finished"); }))
        << "the installer was stopped with the wait";
    EXPECT_TRUE(eventually([] { return !msiexec_runs(); })) << "the installer did not end";
}

TEST(OwnExecutable, IsThisTestProgram) {
    auto self = sys::own_executable();
    ASSERT_TRUE(self.has_value()) << self.error().text();
    EXPECT_TRUE(self->is_absolute());
    EXPECT_EQ(self->filename(), "sys_test.exe");
    EXPECT_TRUE(fs::exists(*self));
}

TEST(OpenFolder, AsksTheShellToOpenAFolderThatIsThere) {
    TempFolder folder;
    fs::create_directory(folder / "J2534 logs");
    EXPECT_TRUE(sys::open_folder(sys::Options{}, folder / "J2534 logs").has_value());
    // The file manager the shell started for it stays; under wine, without a display, it would
    // hold the test's output open after the test, so the test ends it.
    for (DWORD id : processes_of(L"explorer.exe", true)) {
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
            TerminateProcess(process, 0);
            CloseHandle(process);
        }
    }
    auto missing = sys::open_folder(sys::Options{}, folder / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "the folder could not be opened");
}
