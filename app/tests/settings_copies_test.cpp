// Two copies of the program on one settings folder, each with its own root: what one saves, the
// other's saves keep; and a save while another holds the settings lock, which waits for it on
// the tasks' clock, not on the GUI thread.
#include <gtest/gtest.h>

#include <memory>

#include "korvane/app/settings.hpp"
#include "korvane/app/telemetry.hpp"
#include "korvane/core/file_lock.hpp"
#include "device_controller_fixture.hpp"

namespace {

namespace app = korvane::app;
using app::Channel;

class SettingsCopiesTest : public korvane::testing::DeviceControllerFixture {};

TEST_F(SettingsCopiesTest, EachCopySavesOnlyWhatItChangedAndKeepsItsOwnView) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    std::filesystem::create_directories(home_ / "Korvane");
    ASSERT_TRUE(app::save_settings({Channel::Stable, true, id}).has_value());
    start();
    const std::shared_ptr<app::Root> first = root;
    start();
    const std::shared_ptr<app::Root> second = root;
    ASSERT_NE(first, second);

    first->set_channel(Channel::Beta);
    ASSERT_TRUE(saves_ended({first}));
    second->set_usage_data(false);
    ASSERT_TRUE(saves_ended({second}));
    EXPECT_EQ(read_settings_file(), app::settings_text({Channel::Beta, false, id}));
    // Each shows what it knows: nothing tells a copy of the other's saves.
    EXPECT_EQ(first->settings(), (app::Settings{Channel::Beta, true, id}));
    EXPECT_EQ(second->settings(), (app::Settings{Channel::Stable, false, id}));

    second->set_channel(Channel::Nightly);
    ASSERT_TRUE(saves_ended({second}));
    first->set_usage_data(true);
    ASSERT_TRUE(saves_ended({first}));
    EXPECT_EQ(read_settings_file(), app::settings_text({Channel::Nightly, true, id}));
    EXPECT_TRUE(ui->notifications.empty());
    EXPECT_TRUE(app::telemetry_enabled.load());
}

// The settings lock held from outside (another handle on the lock file, as another copy of the
// program would hold it) while this copy saves.
class SettingsLockedTest : public korvane::testing::DeviceControllerFixture {
  protected:
    void SetUp() override {
        DeviceControllerFixture::SetUp();
        std::filesystem::create_directories(home_ / "Korvane");
        ASSERT_TRUE(app::save_settings(kSaved).has_value());
        start();
        auto path = app::settings_path();
        ASSERT_TRUE(path.has_value());
        auto held = korvane::folders::FileLock::acquire(app::settings_lock_path(*path),
                                                        std::chrono::milliseconds(0));
        ASSERT_TRUE(held.has_value()) << held.error().text();
        lock.emplace(std::move(*held));
    }
    void TearDown() override {
        lock.reset();
        DeviceControllerFixture::TearDown();
    }

    // Runs posted work (the GUI thread's turn) until `done`, moving the tasks' clock on to the
    // next pause that ends whenever a task waits on it.
    bool drive_saves(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            if (ui->run_until(done, std::chrono::milliseconds(5))) return true;
            if (auto next = clock->next_wake_in()) clock->advance(*next);
        }
        return done();
    }

    // Whether a save waits on the tasks' clock for the lock (nothing else here waits on it).
    bool eventually_waits() {
        return ui->run_until([&] { return clock->sleepers() > 0; }, std::chrono::seconds(10));
    }

    static constexpr const char* kId = "0123456789abcdef0123456789abcdef";
    const app::Settings kSaved{Channel::Stable, true, kId};
    std::optional<korvane::folders::FileLock> lock;
};

TEST_F(SettingsLockedTest, TheSaveWaitsOffTheGuiThreadAndKeepsEveryChangeInOrder) {
    root->set_channel(Channel::Beta);
    // Back at once: the window goes on turning while the lock is held, the new value in force.
    // Work posted after the change runs in the GUI thread's next turn; what else the save's own
    // task posts meanwhile is its business.
    bool ran = false;
    ui->post([&] { ran = true; });
    ui->drain();
    EXPECT_TRUE(ran);
    EXPECT_EQ(root->settings().channel, Channel::Beta);
    EXPECT_TRUE(ui->notifications.empty());
    EXPECT_EQ(read_settings_file(), app::settings_text(kSaved));

    // Changes made while the save waits are saved after it, the last value of each winning.
    root->set_usage_data(false);
    root->set_channel(Channel::Nightly);
    ASSERT_TRUE(eventually_waits());
    EXPECT_EQ(read_settings_file(), app::settings_text(kSaved));

    lock.reset();
    const auto expected = app::settings_text({Channel::Nightly, false, kId});
    ASSERT_TRUE(drive_saves([&] { return read_settings_file() == expected; }));
    EXPECT_TRUE(ui->notifications.empty());
    EXPECT_EQ(root->settings(), (app::Settings{Channel::Nightly, false, kId}));
}

TEST_F(SettingsLockedTest, ALockHeldPastTheWaitIsToldAndTheValueStaysInForce) {
    root->set_channel(Channel::Beta);
    ASSERT_TRUE(eventually_waits());
    // Just short of the wait, nothing is told yet.
    clock->advance(app::kSettingsLockWait - std::chrono::milliseconds(1));
    ui->run_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(ui->notifications.empty());
    ASSERT_TRUE(drive_saves([&] { return !ui->notifications.empty(); }));
    EXPECT_EQ(ui->notifications, std::vector<std::string>{
                                     "Could not save the update channel: The settings stayed "
                                     "locked by another copy of Korvane"});
    EXPECT_EQ(read_settings_file(), app::settings_text(kSaved));
    EXPECT_EQ(root->settings().channel, Channel::Beta);

    // Once the lock is free, the next change saves at once.
    lock.reset();
    root->set_usage_data(false);
    ASSERT_TRUE(saves_ended());
    EXPECT_EQ(read_settings_file(), app::settings_text({Channel::Stable, false, kId}));
    root->set_channel(Channel::Nightly);
    ASSERT_TRUE(saves_ended());
    EXPECT_EQ(read_settings_file(), app::settings_text({Channel::Nightly, false, kId}));
    EXPECT_EQ(ui->notifications.size(), 1u);
}

// A copy closed while its save still waits for the lock leaves the save to finish once the lock
// is free, with every change made meanwhile.
TEST_F(SettingsLockedTest, AClosedCopysWaitingSaveStillLandsOnceTheLockIsFree) {
    root->set_channel(Channel::Beta);
    root->set_usage_data(false);
    ASSERT_TRUE(eventually_waits());
    controller.reset();
    root.reset();
    lock.reset();
    const auto expected = app::settings_text({Channel::Beta, false, kId});
    bool landed = false;
    for (int i = 0; i < 2000 && !landed; ++i) {  // a hang guard
        landed = read_settings_file() == expected;
        if (!landed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(landed) << read_settings_file();
}

// The last save of a copy closed while its save waits has nobody to tell of a failure: it logs
// what it could not save.
TEST_F(SettingsLockedTest, ALastSaveThatFailsIsLogged) {
    korvane::log::ScopedCapture capture;
    root->set_channel(Channel::Beta);
    ASSERT_TRUE(eventually_waits());
    // A folder where the file should be: no save can read or replace it.
    const auto file = home_ / "Korvane" / "settings.json";
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    controller.reset();
    root.reset();
    lock.reset();
    std::vector<korvane::log::CaptureSink::Record> logged;
    for (int i = 0; i < 400 && logged.empty(); ++i) {
        logged = capture->records_with("Could not save a setting as the window closed");
        if (logged.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, korvane::log::Level::Warn);
    EXPECT_EQ(logged[0].field_text("setting"), "channel");
    EXPECT_FALSE(logged[0].field_text("error").empty());
}

}  // namespace
