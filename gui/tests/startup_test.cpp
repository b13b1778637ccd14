// The whole program, started and ended in the test's process (one run per test case): the
// order of its start-up and shutdown, seen through settings.json, a loopback telemetry
// collector and a release bucket.

#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>
#include <QMessageBox>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "bucket.hpp"
#include "collector.hpp"
#include "signing_kit.hpp"
#include "user_folders.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/runtime.hpp"
#include "main_window.hpp"
#include "program.hpp"
#include "qt_test_support.hpp"

namespace korvane::gui {
namespace {

#ifdef _WIN32
constexpr const char* kSystemName = "\"windows\"";
#else
constexpr const char* kSystemName = "\"linux\"";
#endif

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class StartupTest : public ::testing::Test {
  protected:
    StartupTest() {
        // The settings and logs go to folders of the test's own, not the user's.
        folders.emplace(home / "config", home / "data");
        korvane::testing::set_env("QT_QPA_PLATFORM", "offscreen");
        bucket.start();
        korvane::testing::set_env("KORVANE_RELEASES_BASE_URL", bucket.base());
        korvane::testing::set_env("KORVANE_CA_FILE", bucket.pki().ca_file());
        hooks.telemetry = app::TelemetryOptions::standard(app::Config::build_settings());
        hooks.telemetry->collector_url = collector.url();
        hooks.telemetry->http = collector.client_options();
        hooks.step = [this](std::string_view step) { steps.emplace_back(step); };
    }
    ~StartupTest() override {
        folders.reset();
        korvane::testing::unset_env("KORVANE_RELEASES_BASE_URL");
        korvane::testing::unset_env("KORVANE_CA_FILE");
    }

    int run(std::vector<std::string> arguments = {"korvane"}) {
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        return run_program(static_cast<int>(arguments.size()), argv.data(), hooks);
    }

    // Runs the program and quits as soon as the window shows, noting how things stood then.
    int run_and_quit(std::vector<std::string> arguments = {"korvane"}) {
        hooks.window_shown = [this](MainWindow& window) {
            usage_data_at_window = app::telemetry_enabled.load();
            right_to_left_at_window = QGuiApplication::isRightToLeft();
            window.quit_action()->trigger();
        };
        return run(std::move(arguments));
    }

    // Whether telemetry sent "App started".
    bool app_started_sent() {
        for (const auto& request : collector.requests()) {
            for (auto& m : request.log_messages()) {
                if (m == "App started") return true;
            }
        }
        return false;
    }

    std::filesystem::path settings_file() const {
        return home / "config" / "Korvane" / "settings.json";
    }

    korvane::testing::TempFolder home{"korvane-startup-"};
    std::optional<korvane::testing::UserFolders> folders;
    testing::Bucket bucket;
    testing::Collector collector;
    ProgramHooks hooks;
    std::vector<std::string> steps;
    bool usage_data_at_window = true;
    bool right_to_left_at_window = true;
};

// A task still waiting when the program ends: its frame is dropped with the runtime, and the
// event it logs then still reaches telemetry only if telemetry is shut down after the runtime.
struct LogWhenDropped {
    ~LogWhenDropped() { KLOG_INFO("korvane_gui", "Task dropped at exit"); }
};

rt::Async<void> wait_forever() {
    LogWhenDropped guard;
    co_await rt::sleep_for(std::chrono::hours(1));
}

TEST_F(StartupTest, FirstStartInOrderAndTheRuntimeEndsBeforeTelemetry) {
    ASSERT_FALSE(std::filesystem::exists(settings_file()));
    std::string id_at_telemetry;
    hooks.step = [&](std::string_view step) {
        steps.emplace_back(step);
        // Telemetry starts once the new id is in the file.
        if (step == "telemetry") id_at_telemetry = read_file(settings_file());
    };
    hooks.runtime_started = [](rt::Runtime& runtime) { runtime.spawn(wait_forever()); };
    hooks.window_shown = [](MainWindow& window) { window.quit_action()->trigger(); };

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(steps, (std::vector<std::string>{"settings", "installation id", "telemetry",
                                               "App started", "runtime", "window",
                                               "runtime released", "telemetry released"}));
    const std::string file = read_file(settings_file());
    EXPECT_EQ(file, id_at_telemetry);
    const auto id_at = file.find("\"installation_id\": \"");
    ASSERT_NE(id_at, std::string::npos) << file;
    const std::string id = file.substr(id_at + 20, 32);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

    std::vector<std::string> messages;
    std::string bodies;
    for (const auto& request : collector.requests()) {
        for (auto& m : request.log_messages()) messages.push_back(m);
        bodies += request.body;
    }
    const auto started = std::find(messages.begin(), messages.end(), "App started");
    ASSERT_NE(started, messages.end());
    EXPECT_NE(std::find(started, messages.end(), "Task dropped at exit"), messages.end());
    EXPECT_NE(bodies.find(id), std::string::npos);  // the meta carries the installation id
    EXPECT_NE(bodies.find("\"x86_64\""), std::string::npos);
    EXPECT_NE(bodies.find(kSystemName), std::string::npos);
}

TEST_F(StartupTest, ClosingTheWindowEndsTheProgramWithExitCodeZero) {
    hooks.window_shown = [](MainWindow& window) {
        QMetaObject::invokeMethod(
            &window, [&window] { window.close(); }, Qt::QueuedConnection);
    };
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(steps.back(), "telemetry released");
}

TEST_F(StartupTest, AnExistingIdIsKeptAndUsageDataOffIsHonoured) {
    std::filesystem::create_directories(settings_file().parent_path());
    const std::string before =
        "{\n  \"channel\": \"beta\",\n  \"telemetry\": false,\n  \"installation_id\": "
        "\"00112233445566778899aabbccddeeff\"\n}";
    std::ofstream(settings_file(), std::ios::binary) << before;
    EXPECT_EQ(run_and_quit(), 0);
    EXPECT_FALSE(usage_data_at_window);
    EXPECT_EQ(read_file(settings_file()), before);
    EXPECT_FALSE(app_started_sent());
}

// A settings.json that is there but cannot be read is not replaced by the defaults at start, and
// since the user's choice about usage data is not known, none is sent. On Linux a link that leads
// round in a circle cannot be read by anyone, root included, and a file of mode 000 by anyone but
// root; on Windows a file another program holds open without sharing it cannot be read.
TEST_F(StartupTest, AnUnreadableSettingsFileIsKeptAndNoUsageDataIsSent) {
    std::filesystem::create_directories(settings_file().parent_path());
    const std::string before =
        "{\n  \"channel\": \"beta\",\n  \"telemetry\": false,\n  \"installation_id\": null\n}";
#ifdef _WIN32
    std::ofstream(settings_file(), std::ios::binary) << before;
    HANDLE held = ::CreateFileW(settings_file().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(run_and_quit(), 0);
    ::CloseHandle(held);
    EXPECT_FALSE(usage_data_at_window);
    EXPECT_EQ(read_file(settings_file()), before);
    EXPECT_FALSE(app_started_sent());
#else
    std::filesystem::create_symlink("settings.json", settings_file());
    EXPECT_EQ(run_and_quit(), 0);
    EXPECT_FALSE(usage_data_at_window);
    EXPECT_TRUE(std::filesystem::is_symlink(settings_file())) << "the file was replaced";
    EXPECT_FALSE(app_started_sent());

    if (::geteuid() == 0) return;
    std::filesystem::remove(settings_file());
    std::ofstream(settings_file(), std::ios::binary) << before;
    ::chmod(settings_file().c_str(), 0);
    usage_data_at_window = true;
    EXPECT_EQ(run_and_quit(), 0);
    ::chmod(settings_file().c_str(), 0600);
    EXPECT_FALSE(usage_data_at_window);
    EXPECT_EQ(read_file(settings_file()), before);
    EXPECT_FALSE(app_started_sent());
#endif
}

// Saves cut short leave their new file beside settings.json; the next start removes it.
TEST_F(StartupTest, WhatInterruptedSavesLeftIsRemovedAtStart) {
    std::filesystem::create_directories(settings_file().parent_path());
    const auto stale = settings_file().parent_path() / ".settings.json.5ca1ab1e.tmp";
    std::ofstream(stale) << "{\n  \"channel\": \"be";
    std::filesystem::last_write_time(
        stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    hooks.window_shown = [](MainWindow& window) { window.quit_action()->trigger(); };
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(settings_file()));
}

// The program takes no arguments, and Qt's own options on its command line take no effect.
TEST_F(StartupTest, QtOptionsOnTheCommandLineAreNotTaken) {
    EXPECT_EQ(run_and_quit({"korvane", "-reverse", "-qwindowgeometry", "10x10+0+0"}), 0);
    EXPECT_FALSE(right_to_left_at_window);
}

}  // namespace
}  // namespace korvane::gui
