#include "korvane/core/file_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace folders = korvane::folders;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A hang guard only: every wait that is meant to succeed gets this long.
constexpr std::chrono::milliseconds kLongWait = 60s;

class FileLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "file-lock-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path lock_file() const { return folder_ / "data.lock"; }

    // Whether the lock is held elsewhere: an attempt that does not wait finds it busy.
    bool busy() const {
        auto attempt = folders::FileLock::acquire(lock_file(), 0ms);
        return !attempt && attempt.error().kind == folders::LockError::Kind::Busy;
    }

    fs::path folder_;
};

// A child process that takes the lock and holds it until it is told to end (it then ends without
// letting the lock go itself) or is killed.
class Holder {
  public:
    explicit Holder(const fs::path& path) {
        int held[2];
        int told[2];
        if (::pipe(held) != 0 || ::pipe(told) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(held[0]);
            ::close(told[1]);
            auto lock = folders::FileLock::acquire(path, kLongWait);
            char byte = lock ? '1' : '0';
            (void)!::write(held[1], &byte, 1);
            (void)!::read(told[0], &byte, 1);
            ::_exit(0);
        }
        ::close(held[1]);
        ::close(told[0]);
        tell_ = told[1];
        char byte = 0;
        holds_ = ::read(held[0], &byte, 1) == 1 && byte == '1';
        ::close(held[0]);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        kill();
        reap();
    }

    bool holds() const { return holds_; }
    void tell_to_end() {
        if (tell_ < 0) return;
        (void)!::write(tell_, "x", 1);
        ::close(std::exchange(tell_, -1));
    }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    void reap() {
        if (tell_ >= 0) ::close(std::exchange(tell_, -1));
        if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
    int tell_ = -1;
    bool holds_ = false;
};

TEST_F(FileLockTest, OneHolderAtATimeInOneProcess) {
    {
        auto first = folders::FileLock::acquire(lock_file(), 0ms);
        ASSERT_TRUE(first.has_value()) << first.error().text();
        EXPECT_TRUE(fs::exists(lock_file()));

        // A second open of the same file in the same process waits, and is turned away in time.
        auto second = folders::FileLock::acquire(lock_file(), 30ms);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind, folders::LockError::Kind::Busy);
        EXPECT_EQ(second.error().text(), "The file stayed locked by another program");

        // Moved, the lock stays held: the lock it was moved from lets nothing go as it ends.
        folders::FileLock moved = std::move(*first);
        first = std::unexpected(folders::LockError{});
        EXPECT_TRUE(busy());
        auto other = folders::FileLock::acquire(folder_ / "other.lock", 0ms);
        ASSERT_TRUE(other.has_value());
        moved = std::move(*other);  // lets data.lock go
        EXPECT_FALSE(busy());
    }
    EXPECT_TRUE(fs::exists(lock_file()));  // the lock file stays
    EXPECT_TRUE(folders::FileLock::acquire(lock_file(), 0ms).has_value());
}

// Whichever way the holder ends, the lock is free: a waiter takes it, and a copy of the program
// that crashed holding it stops no one.
TEST_F(FileLockTest, AnotherProcessHoldsItUntilItEnds) {
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "ends");
        Holder holder(lock_file());
        ASSERT_TRUE(holder.holds());
        EXPECT_TRUE(busy());
        auto refused = folders::FileLock::acquire(lock_file(), 30ms);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, folders::LockError::Kind::Busy);

        if (kill) {
            holder.kill();
        } else {
            holder.tell_to_end();
        }
        holder.reap();
        auto taken = folders::FileLock::acquire(lock_file(), kLongWait);
        EXPECT_TRUE(taken.has_value()) << taken.error().text();
    }
}

// A waiter that starts while the lock is held gets it once the holder lets go.
TEST_F(FileLockTest, AWaiterGetsItWhenTheHolderLetsGo) {
    Holder holder(lock_file());
    ASSERT_TRUE(holder.holds());
    holder.tell_to_end();  // it ends while this process waits
    auto taken = folders::FileLock::acquire(lock_file(), kLongWait);
    EXPECT_TRUE(taken.has_value()) << taken.error().text();
}

// The lock is let go even while a child forked meanwhile still has the file open.
TEST_F(FileLockTest, ReleasedWhileAForkedChildKeepsTheFileOpen) {
    auto lock = folders::FileLock::acquire(lock_file(), 0ms);
    ASSERT_TRUE(lock.has_value());
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(done[1]);
        char byte;
        (void)!::read(done[0], &byte, 1);
        ::_exit(0);
    }
    ::close(done[0]);
    { folders::FileLock gone = std::move(*lock); }
    EXPECT_FALSE(busy());
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
}

TEST_F(FileLockTest, AFileThatCannotBeOpenedIsAnError) {
    fs::create_directory(lock_file());
    const struct {
        fs::path path;
        std::string text;
    } cases[] = {
        {folder_ / "missing" / "data.lock", "No such file or directory"},
        {lock_file(), "Is a directory"},
    };
    for (const auto& c : cases) {
        auto lock = folders::FileLock::acquire(c.path, kLongWait);
        ASSERT_FALSE(lock.has_value()) << c.path;
        EXPECT_EQ(lock.error().kind, folders::LockError::Kind::Io);
        EXPECT_EQ(lock.error().text(), c.text);
    }
}

}  // namespace
