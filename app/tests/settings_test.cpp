#include "korvane/app/settings.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "windows_host.hpp"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "korvane/core/file_lock.hpp"
#include "signing_kit.hpp"
#include "user_folders.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace app = korvane::app;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Another copy of the program saving one setting (settings_saver), started and watched with the
// system's process calls.
class SaverCopy {
  public:
    static SaverCopy start(const std::string& field, int saves) {
        SaverCopy copy;
#ifdef _WIN32
        const fs::path program =
            korvane::testing::host_path(KORVANE_SETTINGS_SAVER).value_or(KORVANE_SETTINGS_SAVER);
        std::wstring line = L"\"" + program.wstring() + L"\" " + fs::path(field).wstring() + L" " +
                            std::to_wstring(saves);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info)) {
            ::CloseHandle(info.hThread);
            copy.process_ = info.hProcess;
        }
#else
        std::string program = KORVANE_SETTINGS_SAVER;
        std::string name = field;
        std::string count = std::to_string(saves);
        char* argv[] = {program.data(), name.data(), count.data(), nullptr};
        if (::posix_spawn(&copy.pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            copy.pid_ = -1;
        }
#endif
        return copy;
    }

    SaverCopy() = default;
    SaverCopy(SaverCopy&& other) noexcept {
        *this = std::move(other);
    }
    SaverCopy& operator=(SaverCopy&& other) noexcept {
#ifdef _WIN32
        std::swap(process_, other.process_);
#else
        std::swap(pid_, other.pid_);
#endif
        return *this;
    }
    ~SaverCopy() {
        kill();
    }

    bool running() const {
#ifdef _WIN32
        return process_ != nullptr;
#else
        return pid_ > 0;
#endif
    }

    // Its exit code once it has ended (then never again), or nothing while it runs.
    std::optional<int> ended() {
#ifdef _WIN32
        if (process_ == nullptr || ::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return {};
        DWORD code = 0;
        const bool got = ::GetExitCodeProcess(process_, &code) != 0;
        ::CloseHandle(process_);
        process_ = nullptr;
        return got ? static_cast<int>(code) : -1;
#else
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return {};
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    }

    void kill() {
#ifdef _WIN32
        if (process_ == nullptr) return;
        ::TerminateProcess(process_, 1);
        ::WaitForSingleObject(process_, INFINITE);
        ::CloseHandle(process_);
        process_ = nullptr;
#else
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
#endif
    }

  private:
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
};

// A fresh roaming folder for one test.
class SettingsFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_.emplace("settings-test-");
        root_ = scratch_->path();
        folders_.emplace(root_);
    }
    void TearDown() override {
        folders_.reset();
        scratch_.reset();
    }

    fs::path file() const { return root_ / "Korvane" / "settings.json"; }
    void write(std::string_view text) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The folder's entries, sorted.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(file().parent_path())) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // What a save leaves in the folder: the file, and the lock file saves take turns on.
    static std::vector<std::string> saved_entries() {
        return {"settings.json", "settings.json.lock"};
    }

    std::optional<korvane::testing::TempFolder> scratch_;
    std::optional<korvane::testing::UserFolders> folders_;
    fs::path root_;
};

app::Settings settings(app::Channel channel, bool telemetry, std::optional<std::string> id = {}) {
    return {channel, telemetry, std::move(id)};
}

TEST(SettingsText, ReadingTable) {
    const app::Settings defaults;
    const struct {
        std::string text;
        app::Settings expected;
    } cases[] = {
        {"{}", defaults},
        {R"({"telemetry": false})", settings(app::Channel::Stable, false)},
        {R"({"channel": "Beta"})", defaults},
        {R"({"channel": "beta", "channel": "beta"})", defaults},
        {R"({"channel": {"nightly": null}})", settings(app::Channel::Nightly, true)},
        {R"({"channel": {"nightly": 1}})", defaults},
        {R"({"channel": {"nightly": null, "beta": null}})", defaults},
        {R"(["beta", false])", settings(app::Channel::Beta, false)},
        {R"(["beta", false, null, 1])", defaults},
        {R"({"theme": {"a": [1, 2]}, "channel": "beta"})", settings(app::Channel::Beta, true)},
        {R"({"channel": "beta", "telemetry": "no"})", defaults},
        {R"({"installation_id": ""})", settings(app::Channel::Stable, true, "")},
        {R"({"installation_id": null, "installation_id": null})", defaults},
        {"{\"channel\": \"nightly\"}\n\t \r\n", settings(app::Channel::Nightly, true)},
        {R"({"channel": "beta",})", defaults},
        {R"({"channel": "beta"} {})", defaults},
        {"\xEF\xBB\xBF{}", defaults},
        {R"({"channel": 1})", defaults},
        {R"("stable")", defaults},
        {"{\n  \"channel\": \"beta\",\n  \"telemetry\": fal", defaults},  // a cut-short write
    };
    for (const auto& c : cases) {
        auto parsed = app::parse_settings(c.text);
        EXPECT_EQ(parsed.value_or(defaults), c.expected) << c.text;
    }
    // An unknown key is skipped however deeply its value nests.
    std::string deep = R"({"theme": )" + std::string(100000, '[') + std::string(100000, ']') +
                       R"(, "channel": "nightly"})";
    EXPECT_EQ(app::parse_settings(deep).value_or(defaults), settings(app::Channel::Nightly, true));
    // The errors are real errors, not defaults that happened to be read.
    EXPECT_FALSE(app::parse_settings(R"({"channel": "Beta"})").has_value());
    EXPECT_FALSE(app::parse_settings(R"(["beta", false, null, 1])").has_value());
}

TEST(SettingsText, WrittenBytesAreExact) {
    EXPECT_EQ(
        app::settings_text({}),
        "{\n  \"channel\": \"stable\",\n  \"telemetry\": true,\n  \"installation_id\": null\n}");
    EXPECT_EQ(
        app::settings_text(settings(app::Channel::Nightly, false)),
        "{\n  \"channel\": \"nightly\",\n  \"telemetry\": false,\n  \"installation_id\": null\n}");
    EXPECT_EQ(
        app::settings_text(settings(app::Channel::Beta, true, "0123456789abcdef0123456789abcdef")),
        "{\n  \"channel\": \"beta\",\n  \"telemetry\": true,\n"
        "  \"installation_id\": \"0123456789abcdef0123456789abcdef\"\n}");
    EXPECT_EQ(app::settings_text(settings(app::Channel::Stable, true, "a\"b\\c\n\x01")),
              "{\n  \"channel\": \"stable\",\n  \"telemetry\": true,\n"
              "  \"installation_id\": \"a\\\"b\\\\c\\n\\u0001\"\n}");
}

TEST_F(SettingsFolder, SaveThenLoadRoundTripsThroughTheFile) {
    EXPECT_EQ(app::settings_path(), file());
    EXPECT_EQ(app::load_settings(), app::Settings{});  // no file yet

    const app::Settings saved = settings(app::Channel::Nightly, false, "x");
    ASSERT_TRUE(app::save_settings(saved).has_value());
    EXPECT_EQ(read(), app::settings_text(saved));
    EXPECT_EQ(app::load_settings(), saved);
    EXPECT_EQ(folder_entries(), saved_entries());

    write("{\"channel\": \"beta\"");  // broken: the defaults, silently
    EXPECT_EQ(app::load_settings(), app::Settings{});
    EXPECT_EQ(app::read_settings().read, app::SettingsRead::Invalid);
    write("{\"channel\": \"beta\"}");
    EXPECT_EQ(app::read_settings().read, app::SettingsRead::Read);
}

// A file past the bounds reads as the defaults without being parsed: a large, deeply nested one
// (16 MB of {"x":[[[...) would otherwise cost gigabytes and end in bad_alloc. Each document says
// "beta", so a document that was parsed shows.
TEST_F(SettingsFolder, AFileBeyondTheSizeOrDepthBoundsReadsAsTheDefaults) {
    const app::Settings beta = settings(app::Channel::Beta, true);
    auto padded = [](std::size_t size) {
        std::string head = R"({"channel": "beta", "pad": ")";
        std::string tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    auto nested = [](std::size_t depth) {
        // The outer object is one level; the unknown key's arrays are the rest.
        return R"({"x": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
               R"(, "channel": "beta"})";
    };
    struct Case {
        std::string name;
        std::string text;
        app::Settings expected;
    };
    const std::vector<Case> cases = {
        {"1 MiB exactly", padded(app::kMaxSettingsBytes), beta},
        {"a byte more", padded(app::kMaxSettingsBytes + 1), {}},
        {"at the depth limit", nested(app::kMaxSettingsDepth), beta},
        {"a level deeper", nested(app::kMaxSettingsDepth + 1), {}},
        {"brackets in a string do not nest",
         R"({"x": ")" + std::string(app::kMaxSettingsDepth + 1, '[') + R"(", "channel": "beta"})",
         beta},
        {"16 MB of nesting", R"({"x":)" + std::string(16u << 20, '['), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        EXPECT_EQ(app::load_settings(), c.expected);
        EXPECT_EQ(app::parse_settings(c.text).value_or(app::Settings{}), c.expected);
    }
    EXPECT_EQ(app::parse_settings(padded(app::kMaxSettingsBytes + 1)).error().text(),
              "settings.json is larger than 1 MiB");
    EXPECT_EQ(app::parse_settings(nested(app::kMaxSettingsDepth + 1)).error().text(),
              "settings.json nests deeper than 131072");
}

TEST_F(SettingsFolder, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    const app::Settings old =
        settings(app::Channel::Beta, false, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(app::save_settings(old).has_value());
    const std::string before = read();

#ifdef _WIN32
    // Another program holds the file open and lets nobody delete it: the new text, written
    // beside it, cannot take its place.
    HANDLE held = ::CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto result = app::save_settings(
        settings(app::Channel::Nightly, true, "fedcba9876543210fedcba9876543210"));
    ::CloseHandle(held);

    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().text().empty()) << "the system's own words for it";
#else
    // The system refuses to let any file grow beyond 16 bytes: the new text cannot be written.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = app::save_settings(
        settings(app::Channel::Nightly, true, "fedcba9876543210fedcba9876543210"));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "File too large");
#endif
    EXPECT_EQ(read(), before);
    EXPECT_EQ(app::load_settings(), old);
    EXPECT_EQ(folder_entries(), saved_entries());
}

TEST_F(SettingsFolder, AFailedRenameLeavesNoTemporaryFile) {
    fs::create_directories(file() / "occupied");  // settings.json is a folder that is not empty
    auto result = app::save_settings({});
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().text().empty());
    EXPECT_EQ(folder_entries(), saved_entries());
}

TEST_F(SettingsFolder, SaveErrors) {
    auto none = app::save_settings_at(std::nullopt, {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "There is no config directory");

    std::ofstream(root_ / "Korvane") << "a file where the folder should be";
    auto blocked = app::save_settings({});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_FALSE(blocked.error().text().empty());
}

TEST_F(SettingsFolder, EnsureInstallationIdMakesOneSavesItAndKeepsAnExistingOne) {
    app::LoadedSettings s = app::read_settings();
    EXPECT_EQ(s.read, app::SettingsRead::Missing);
    const std::string id = app::ensure_installation_id(s);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.settings.installation_id, id);
    EXPECT_EQ(app::load_settings().installation_id, id);
    EXPECT_EQ(app::ensure_installation_id(s), id);

    app::LoadedSettings other;
    EXPECT_NE(app::ensure_installation_id(other), id);  // a fresh draw

    app::LoadedSettings empty{settings(app::Channel::Stable, true, ""), app::SettingsRead::Read};
    EXPECT_EQ(app::ensure_installation_id(empty), "");  // an empty id stays empty

    write("{\"channel\": \"beta\"");  // read, and invalid: replaced by the defaults and an id
    app::LoadedSettings invalid = app::read_settings();
    EXPECT_EQ(invalid.read, app::SettingsRead::Invalid);
    const std::string fresh = app::ensure_installation_id(invalid);
    EXPECT_EQ(read(), app::settings_text(settings(app::Channel::Stable, true, fresh)));
}

TEST(Settings, EnsureInstallationIdStillGivesAnIdWhenItCannotBeSaved) {
    korvane::testing::TempFolder scratch("settings-test-");
    std::ofstream(scratch.path() / "file") << "no folder can be made beneath a file";
    korvane::testing::UserFolders folders(scratch.path() / "file" / "roaming");
    app::LoadedSettings s;
    const std::string id = app::ensure_installation_id(s);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(s.settings.installation_id, id);
    EXPECT_FALSE(fs::exists(scratch.path() / "file" / "roaming"));
}

// Something at the file's place that cannot be read is not replaced at start: the run gets an id
// of its own, unsaved, and usage data is off, since the user's choice is not known. A save the
// user asks for later still goes ahead, or reports why it cannot. (Root reads a file of mode 000,
// so the cases that hold for every user come first: a link that leads round in a circle, a
// folder, a pipe, which is not waited on.)
TEST_F(SettingsFolder, WhatCannotBeReadIsNotReplacedAtStart) {
    const std::string beta_off = app::settings_text(settings(app::Channel::Beta, false, "kept"));
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<bool()> unchanged;
    };
    const fs::path folder = file().parent_path();
    std::vector<Case> cases = {
        {"a folder", [&] { fs::create_directory(file()); },
         [&] { return fs::is_directory(file()) && fs::is_empty(file()); }},
    };
#ifndef _WIN32
    // A Windows program under wine can make neither links nor pipes in the file system.
    cases.push_back(
        {"a link to itself", [&] { fs::create_symlink("settings.json", file()); },
         [&] { return fs::is_symlink(file()) && fs::read_symlink(file()) == "settings.json"; }});
    cases.push_back({"a pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
                     [&] { return fs::is_fifo(file()); }});
    if (::geteuid() != 0) {
        cases.push_back({"a file of mode 000",
                         [&] {
                             write(beta_off);
                             fs::permissions(file(), fs::perms::none);
                         },
                         [&] {
                             fs::permissions(file(), fs::perms::owner_read);
                             return read() == beta_off;
                         }});
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make();
        app::LoadedSettings loaded = app::read_settings();
        EXPECT_EQ(loaded.read, app::SettingsRead::Unreadable);
        EXPECT_EQ(loaded.settings, settings(app::Channel::Stable, false));
        const std::string id = app::ensure_installation_id(loaded);
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(loaded.settings.installation_id, id);
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"settings.json"});
        EXPECT_TRUE(c.unchanged());
    }
    // The user's own save afterwards goes ahead as ever: it replaces what it can, and says why
    // when it cannot.
    const app::Settings chosen = settings(app::Channel::Nightly, false, "x");
    fs::remove_all(folder);
    fs::create_directories(file());
    auto saved = app::save_settings(chosen);
    ASSERT_FALSE(saved.has_value());
#ifdef _WIN32
    EXPECT_FALSE(saved.error().text().empty());
    EXPECT_TRUE(fs::is_directory(file()));
#else
    EXPECT_EQ(saved.error().text(), "Is a directory");
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::create_symlink("settings.json", file());
    saved = app::save_settings(chosen);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "Too many levels of symbolic links");
    fs::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    ASSERT_TRUE(app::save_settings(chosen).has_value());
    EXPECT_EQ(app::load_settings(), chosen);
#endif
}

// What interrupted saves left behind goes at start; only the names the program gives its own
// new files, only files, and only those old enough that no save of theirs can still run.
TEST_F(SettingsFolder, StaleTemporaryFilesAreRemoved) {
    write(app::settings_text(settings(app::Channel::Beta, false, "x")));
    const fs::path folder = file().parent_path();
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    auto make = [&](const std::string& name, bool aged) {
        std::ofstream(folder / name) << "{";
        if (aged) fs::last_write_time(folder / name, old);
    };
    make(".settings.json.0123abcd.tmp", true);
    make(".settings.json.ffffffff.tmp", true);
    make(".settings.json.01234567.tmp", false);  // a save that may still be running
    make(".settings.json.0123abc.tmp", true);
    make(".settings.json.0123abcde.tmp", true);
    make("settings.json.0123abcd.tmp", true);
    make(".j2534.toml.0123abcd.tmp", true);
    make("notes.txt", true);
    fs::create_directory(folder / ".settings.json.aaaaaaaa.tmp");
    std::vector<std::string> kept = {
        ".j2534.toml.0123abcd.tmp",     ".settings.json.01234567.tmp",
        ".settings.json.0123abc.tmp",   ".settings.json.0123abcde.tmp",
        ".settings.json.aaaaaaaa.tmp",  "notes.txt",
        "settings.json",                "settings.json.0123abcd.tmp"};
#ifndef _WIN32
    // Not a name the program makes; on Windows the same file as the one in lower case.
    make(".settings.json.0123ABCD.tmp", true);
    kept.push_back(".settings.json.0123ABCD.tmp");
    // A Windows program under wine makes no links.
    fs::create_symlink("notes.txt", folder / ".settings.json.bbbbbbbb.tmp");
    kept.push_back(".settings.json.bbbbbbbb.tmp");
#endif

    app::remove_stale_temporary_files();
    auto entries = folder_entries();
    std::sort(entries.begin(), entries.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(entries, kept);
    EXPECT_EQ(app::load_settings(), settings(app::Channel::Beta, false, "x"));
}

// A save writes its one field onto the file as another copy of the program left it; the rest of
// the file stays. With no record to write onto, the copy's own record is written whole: it is what
// this copy showed the user, and keeps the id that the defaults would lose.
TEST_F(SettingsFolder, ASaveWritesItsOneFieldOntoTheFileAsItIsNow) {
    const std::string theirs = app::settings_text(settings(app::Channel::Beta, true, "theirs"));
    const app::Settings own = settings(app::Channel::Nightly, false, "ours");  // differs in all
    struct Case {
        const char* name;
        std::function<void()> make;
        app::SettingsField field;
        app::Settings expected;
    };
    const std::vector<Case> cases = {
        {"the channel", [&] { write(theirs); }, app::SettingsField::Channel,
         settings(app::Channel::Nightly, true, "theirs")},
        {"usage data", [&] { write(theirs); }, app::SettingsField::Telemetry,
         settings(app::Channel::Beta, false, "theirs")},
        {"the id", [&] { write(theirs); }, app::SettingsField::InstallationId,
         settings(app::Channel::Beta, true, "ours")},
        {"a file of another shape that reads",
         [&] { write(R"({"theme": [1], "installation_id": "theirs", "channel": "beta"})"); },
         app::SettingsField::Telemetry, settings(app::Channel::Beta, false, "theirs")},
        {"no file", [] {}, app::SettingsField::Channel, own},
        {"a file cut short", [&] { write("{\n  \"channel\": \"beta\",\n  \"tele"); },
         app::SettingsField::Telemetry, own},
#ifndef _WIN32  // Windows makes no pipe in a folder
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
         app::SettingsField::Channel, own},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file().parent_path());
        fs::create_directories(file().parent_path());
        c.make();
        auto saved = app::save_setting(own, c.field);
        ASSERT_TRUE(saved.has_value()) << saved.error().text();
        EXPECT_EQ(read(), app::settings_text(c.expected));
        EXPECT_EQ(folder_entries(), saved_entries());
    }
}

// A save waits for another copy's, and gives up with its own text when the lock stays taken; the
// file is then as it was. So does a lock file that cannot be opened.
TEST_F(SettingsFolder, ASaveThatCannotHaveTheLockFailsAndLeavesTheFile) {
    const std::string before = app::settings_text(settings(app::Channel::Beta, true, "x"));
    const app::Settings own = settings(app::Channel::Nightly, false, "y");
    const fs::path lock_file = app::settings_lock_path(file());
    EXPECT_EQ(lock_file, file().parent_path() / "settings.json.lock");
    write(before);
    std::optional<korvane::folders::FileLock> other;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"held by another copy",
         [&] {
             auto held = korvane::folders::FileLock::acquire(lock_file, 0ms);
             ASSERT_TRUE(held.has_value());
             other.emplace(std::move(*held));
         },
         "The settings stayed locked by another copy of Korvane"},
        {"a folder in its place",
         [&] {
             other.reset();
             fs::remove(lock_file);
             fs::create_directory(lock_file);
         },
#ifdef _WIN32
         ""},  // the system's own words for it
#else
         "Is a directory"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        for (auto result : {app::save_setting_at(file(), own, app::SettingsField::Channel, 20ms),
                            app::save_settings_at(file(), own, 20ms)}) {
            ASSERT_FALSE(result.has_value());
            if (!c.text.empty()) {
                EXPECT_EQ(result.error().text(), c.text);
            }
            EXPECT_EQ(read(), before);
        }
    }
    fs::remove(lock_file);
    ASSERT_TRUE(app::save_setting_at(file(), own, app::SettingsField::Channel, 0ms).has_value());
    EXPECT_EQ(app::load_settings(), settings(app::Channel::Nightly, true, "x"));
}

// The first id goes onto the file as it is: what another copy saved since this one read the file
// stays.
TEST_F(SettingsFolder, TheFirstIdIsSavedOntoTheFileAsItIsNow) {
    app::LoadedSettings loaded = app::read_settings();
    ASSERT_EQ(loaded.read, app::SettingsRead::Missing);
    ASSERT_TRUE(app::save_settings(settings(app::Channel::Nightly, false)).has_value());
    const std::string id = app::ensure_installation_id(loaded);
    EXPECT_EQ(app::load_settings(), settings(app::Channel::Nightly, false, id));
    EXPECT_EQ(loaded.settings, settings(app::Channel::Stable, true, id));  // its own stays its own
}

// Two copies of the program, each saving its own setting many times while the file is read all
// the while: every read finds a whole record, and neither copy ever finds what it saved undone
// by the other (the helper checks before each of its saves), nor the id the file started with.
TEST_F(SettingsFolder, TwoCopiesSavingAlternatelyLoseNothingAndNeverTearTheFile) {
    write(app::settings_text(settings(app::Channel::Stable, true, "kept")));
    constexpr int kSaves = 201;  // each copy's last save: Nightly, usage data off
    std::vector<SaverCopy> copies;
    for (const char* field : {"channel", "telemetry"}) {
        copies.push_back(SaverCopy::start(field, kSaves));
        ASSERT_TRUE(copies.back().running()) << "the copy saving " << field << " did not start";
    }
    std::size_t reads = 0;
    std::size_t not_whole = 0;
    std::vector<int> codes;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);  // hang guard
    while (codes.size() < copies.size()) {
        if (app::read_settings().read != app::SettingsRead::Read) ++not_whole;
        ++reads;
        for (SaverCopy& copy : copies) {
            if (auto code = copy.ended()) codes.push_back(*code);
        }
        if (std::chrono::steady_clock::now() > give_up) {
            for (SaverCopy& copy : copies) copy.kill();
            FAIL() << "the copies did not finish";
        }
        std::this_thread::sleep_for(100us);
    }
    for (int code : codes) EXPECT_EQ(code, 0) << "a copy failed";
    EXPECT_GT(reads, 1u);
    EXPECT_EQ(not_whole, 0u) << "of " << reads << " reads";
    EXPECT_EQ(app::load_settings(), settings(app::Channel::Nightly, false, "kept"));
}

TEST(Settings, ChannelNames) {
    EXPECT_EQ(app::channel_name(app::Channel::Beta), "beta");
    EXPECT_EQ(app::channel_label(app::Channel::Nightly), "Nightly");
    EXPECT_EQ(static_cast<int>(app::Channel::Nightly), 2);
}

}  // namespace
