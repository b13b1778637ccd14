// Two copies of the program on one settings folder, each with its own root: what one saves, the
// other's saves keep.
#include <gtest/gtest.h>

#include <memory>

#include "korvane/app/settings.hpp"
#include "korvane/app/telemetry.hpp"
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
    second->set_usage_data(false);
    EXPECT_EQ(read_settings_file(), app::settings_text({Channel::Beta, false, id}));
    // Each shows what it knows: nothing tells a copy of the other's saves.
    EXPECT_EQ(first->settings(), (app::Settings{Channel::Beta, true, id}));
    EXPECT_EQ(second->settings(), (app::Settings{Channel::Stable, false, id}));

    second->set_channel(Channel::Nightly);
    first->set_usage_data(true);
    EXPECT_EQ(read_settings_file(), app::settings_text({Channel::Nightly, true, id}));
    EXPECT_TRUE(ui->notifications.empty());
    EXPECT_TRUE(app::telemetry_enabled.load());
}

}  // namespace
