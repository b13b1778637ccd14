/*
 * Exercises QtUi through a real Qt event loop: work handed over with post or after runs when the
 * test turns the loop, and messages, prompts and addresses end up as widgets in the attached
 * window or with a URL handler. A test therefore acts, lets the loop run with settle or
 * wait_until, and only then looks at the result. Tests that create their own QtUi end its work
 * with shut_down, while the others borrow one from AttachedUi.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>

#include <atomic>
#include <optional>
#include <thread>

#include "kit/toast.hpp"
#include "qt_test_support.hpp"
#include "qt_ui.hpp"

namespace korvane::gui {
namespace {

using testing::settle;
using testing::wait_until;

TEST(QtUi, WorkPostedFromAnyThreadRunsOnTheGuiThreadInOrder) {
    auto ui = std::make_shared<QtUi>();
    std::vector<int> ran;
    std::atomic<bool> wrong_thread{false};
    const auto gui = std::this_thread::get_id();
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            // i is captured by value because the closure runs after the loop has moved on; the
            // rest is by reference and outlives it.
            ui->post([&, i] {
                if (std::this_thread::get_id() != gui) wrong_thread = true;
                ran.push_back(i);
            });
        }
    });
    worker.join();
    EXPECT_TRUE(ran.empty());  // nothing runs inside post
    // A fatal check, since the loop below indexes ran up to 99 and a shorter vector would be read
    // past its end.
    ASSERT_TRUE(wait_until([&] { return ran.size() == 100; }));
    EXPECT_FALSE(wrong_thread);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    ui->shut_down();
}

TEST(QtUi, NothingQueuedOrTimedRunsOnceShutDownAndLaterPostsAreDropped) {
    auto ui = std::make_shared<QtUi>();
    std::atomic<int> ran{0};
    ui->post([&] { ++ran; });
    ui->after(std::chrono::milliseconds(1), [&] { ++ran; });
    // Both closures are still pending here, as the event loop has not turned since they were
    // handed over.
    ui->shut_down();
    // Threads keep posting while and after the toolkit goes away.
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) ui->post([&] { ++ran; });
    });
    settle();
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    stop = true;
    // Joined before the last settle, so no post can arrive after it and the final count covers
    // them all.
    poster.join();
    settle();
    EXPECT_EQ(ran, 0);
}

TEST(QtUi, TimersFireOnceAfterTheirDelay) {
    auto ui = std::make_shared<QtUi>();
    std::vector<int> fired;
    // The longer delay is registered first, so the expected {1, 2} can come only from the delays
    // and not from the order of the calls.
    ui->after(std::chrono::milliseconds(60), [&] { fired.push_back(2); });
    ui->after(std::chrono::milliseconds(10), [&] { fired.push_back(1); });
    ASSERT_TRUE(wait_until([&] { return fired.size() == 2; }));
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    QApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(fired.size(), 2u);
    ui->shut_down();
}

TEST(QtUi, PromptsAndNotificationsShowInTheAttachedWindow) {
    testing::AttachedUi attached;
    auto& [window, toasts, ui] = attached;
    ui->notify("Could not save the update channel: Permission denied");
    settle();
    auto* toast = testing::by_id<QLabel>(&window, "toast");
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->text(),
              QStringLiteral("Could not save the update channel: Permission denied"));

    ui->warn({"An update is in progress", "Wait for it to finish before closing Korvane.", {"OK"}});
    settle();
    auto* box = testing::by_id<QMessageBox>(&window, "prompt");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), QStringLiteral("An update is in progress"));
    box->close();
}

// The environment of a test, put back as it was at the end.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<QByteArray> value) : name_(name) {
        if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
        if (value) {
            qputenv(name, *value);
        } else {
            qunsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            qputenv(name_, *old_);
        } else {
            qunsetenv(name_);
        }
    }

  private:
    const char* name_;
    // Empty means the variable was not set at all, which differs from set to an empty string: the
    // destructor unsets it in the first case and writes it back in the second.
    std::optional<QByteArray> old_;
};

TEST(QtUi, AnAddressIsNotifiedWhenNoHandlerStartsAndNotWhenOneDoes) {
    testing::AttachedUi attached;
    auto& [window, toasts, ui] = attached;
    const std::string address = "https://releases.korvane.example/Korvane-0.5.0.msi";
    {
        // No opener: none on the PATH and none named (the offscreen platform has no URL service
        // of its own either).
        QTemporaryDir bin;
        ScopedEnv path("PATH", bin.path().toLocal8Bit());
        ScopedEnv browser("BROWSER", std::nullopt);
        ScopedEnv default_browser("DEFAULT_BROWSER", std::nullopt);
        ui->open_url(address);
        // Runs while the changed environment is still in force; the guards put it back at the
        // closing brace.
        settle();
    }
    auto* toast = testing::by_id<QLabel>(&window, "toast");
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->text().toStdString(), "Could not open the address: " + address);
    // Removes the first toast from the window, otherwise the last check would find it and fail.
    delete toast;

    // A handler that starts: it has the address, and nothing is notified.
    testing::UrlRecorder handler;
    ui->open_url(address);
    settle();
    EXPECT_EQ(handler.opened, std::vector<std::string>{address});
    EXPECT_EQ(testing::by_id<QLabel>(&window, "toast"), nullptr);
}

}  // namespace
}  // namespace korvane::gui
