/*
 * Runs the installer and folder-opening calls against small shell scripts that stand in for the
 * real programs, so that arguments, exit codes and process life can be seen from outside. A script
 * writes its arguments to a record file, may do extra work and then exits with a chosen status,
 * and the test reads the record back. The installer runs as a task on a one-worker runtime, and
 * its result has two layers: whether the task ended with a result, and whether the program could
 * be started. Marker files in the temporary folder order the steps between a test and a script
 * that is still running.
 */
#include "korvane/sys/installer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "korvane/sys/shell.hpp"
#include "signing_kit.hpp"

namespace fs = std::filesystem;
namespace sys = korvane::sys;
namespace rt = korvane::rt;
using korvane::testing::TempFolder;
using korvane::testing::write_program;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A stand-in installer that writes each argument on a line of `record` and exits with `code`.
fs::path recording_program(const TempFolder& folder, int code, std::string_view extra = "") {
    const fs::path program = folder / "msiexec";
    // The record is complete before the extra commands run, and the exit comes last, so the extra
    // part must end with a line break. The paths stand in single quotes and must not contain one.
    write_program(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                               (folder / "record").string() + "'\n" + std::string(extra) + "exit " +
                               std::to_string(code) + "\n");
    return program;
}

}  // namespace

TEST(Installer, PassesEachArgumentAsItIsWithoutAShell) {
    TempFolder folder;
    rt::Runtime runtime({.workers = 1});
    sys::Options options;
    options.msiexec = recording_program(folder, 0);
    // The last text holds the properties and arrives as one final argument with its quotes kept. A
    // shell in between would run the third argument and leave a file named nope in the working
    // folder.
    sys::InstallerCommand command{
        {"/i", "/tmp/a folder/Korvane J2534.msi", "$(touch nope)", "/passive", "/norestart"},
        "CONFIGAPP=\"/opt/Korvane app/korvane\""};
    auto code = runtime.block_on(sys::run_installer(options, command));
    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(code->has_value()) << (*code).error().text();
    EXPECT_EQ(**code, 0u);
    EXPECT_EQ(read_file(folder / "record"),
              "/i\n/tmp/a folder/Korvane J2534.msi\n$(touch nope)\n/passive\n/norestart\n"
              "CONFIGAPP=\"/opt/Korvane app/korvane\"\n");
    EXPECT_FALSE(fs::exists("nope"));
}

TEST(Installer, ExitStatusAsTheWindowsCode) {
    // An exit status has just one byte, so some Windows codes arrive cut: 3010 is 11 * 256 + 194
    // and 1602 is 6 * 256 + 66. Just these are turned back; 67 stays 67, though it is also the low
    // byte of 1603.
    const struct {
        int status;
        std::uint32_t code;
    } cases[] = {
        {0, 0}, {194, 3010}, {66, 1602}, {67, 67}, {1, 1}, {255, 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sys::installer_exit_code(c.status << 8), c.code) << c.status;  // W_EXITCODE
    }
    // A wait status holds the exit status in its second byte and a signal in its low bits, so a
    // bare 9 means killed by SIGKILL and gives 137.
    EXPECT_EQ(sys::installer_exit_code(SIGKILL), 128u + SIGKILL);

    TempFolder folder;
    rt::Runtime runtime({.workers = 1});
    sys::Options options;
    options.msiexec = recording_program(folder, 194);
    auto code = runtime.block_on(sys::run_installer(options, {{"/i", "x"}, std::nullopt}));
    ASSERT_TRUE(code.has_value() && code->has_value());
    EXPECT_EQ(**code, 3010u);
}

TEST(Installer, StartFailures) {
    TempFolder folder;
    rt::Runtime runtime({.workers = 1});
    // A file that is not there, a bare name that is refused instead of being looked up, and a
    // folder, which exists but cannot be executed.
    const struct {
        fs::path program;
        std::string text;
    } cases[] = {
        {folder / "missing", "No such file or directory"},
        {"msiexec", "msiexec is not an absolute path of a program"},
        {folder.path(), "Permission denied"},
    };
    for (const auto& c : cases) {
        sys::Options options;
        options.msiexec = c.program;
        auto code = runtime.block_on(sys::run_installer(options, {{"/i", "x"}, std::nullopt}));
        ASSERT_TRUE(code.has_value());
        ASSERT_FALSE(code->has_value()) << c.program;
        EXPECT_EQ(code->error().text(), c.text);
    }
}

TEST(Installer, AnAbortEndsTheWaitAndLeavesTheInstallerRunning) {
    TempFolder folder;
    rt::Runtime runtime({.workers = 1});
    sys::Options options;
    // It runs until the test lets it finish.
    options.msiexec = recording_program(
        folder, 0,
        "touch '" + (folder / "started").string() + "'\nwhile [ ! -e '" + (folder / "go").string() +
            "' ]; do sleep 0.02; done\ntouch '" + (folder / "finished").string() + "'\n");
    auto wait_for = [&](const char* name) {
        // Waits up to 20 seconds, 4000 times 5 milliseconds, and returns as soon as the file is
        // there.
        for (int i = 0; i < 4000 && !fs::exists(folder / name); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fs::exists(folder / name);
    };
    auto task = runtime.spawn(sys::run_installer(options, {{"/i", "x"}, std::nullopt}));
    // The abort must meet a script that is already running, not a task that has yet to start it.
    ASSERT_TRUE(wait_for("started"));
    task.abort();
    auto result = task.join_for(std::chrono::seconds(20));
    // The outer value says that the task ended in time, the inner one that it ended without a
    // result.
    ASSERT_TRUE(result.has_value()) << "the wait did not end with the abort";
    EXPECT_FALSE(result->has_value());
    // Creating the file lets the script leave its loop; it writes its last marker only after that,
    // so the marker proves that it outlived the abort.
    std::ofstream(folder / "go") << "";
    EXPECT_TRUE(wait_for("finished")) << "the installer was stopped with the wait";
}

TEST(OwnExecutable, IsThisTestProgram) {
    auto self = sys::own_executable();
    ASSERT_TRUE(self.has_value());
    EXPECT_TRUE(self->is_absolute());
    EXPECT_EQ(self->filename(), "sys_test");
}

TEST(OpenFolder, RunsTheOpenerWithTheFolderAlone) {
    TempFolder folder;
    sys::Options options;
    options.opener = recording_program(folder, 0);
    const fs::path logs = folder / "J2534 logs";
    ASSERT_TRUE(sys::open_folder(options, logs).has_value());
    // The opener may still be running when the call returns. The wait is for content, as the shell
    // creates the record empty before it writes the first argument.
    for (int i = 0; i < 2000 && read_file(folder / "record").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read_file(folder / "record"), logs.string() + "\n");

    // Refused although the opener itself works, so the path is what is at fault here.
    auto relative = sys::open_folder(options, "J2534 logs");
    ASSERT_FALSE(relative.has_value());
    options.opener = folder / "no-opener";
    auto missing = sys::open_folder(options, logs);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(),
              (folder / "no-opener").string() + ": No such file or directory");
}
