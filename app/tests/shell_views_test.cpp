/*
 * Checks the functions that turn application values into what the window shows: which addresses
 * count as HTTPS links, the state of the settings page, the rows about a device and the page
 * names. Each function is called directly and its result compared with a literal, so these tests
 * need no window, bus or running task.
 */
#include <gtest/gtest.h>

#include "korvane/app/shell_views.hpp"

namespace korvane::app {
namespace {

TEST(IsHttpsUrl, OnlyAbsoluteHttpsAddressesWithAHost) {
    struct Case {
        const char* url;
        bool https;
    };
    const Case cases[] = {
        {"https://releases.korvane.example/korvane-app/0.5.0.msi", true},
        {"HTTPS://Releases.Korvane.example/a", true},
        {"https://127.0.0.1:8443/notes", true},
        {"https://[::1]:8443/", true},
        {"https://user@host.example/", true},
        {"http://releases.korvane.example/a.msi", false},
        {"file:///C:/Windows/System32/calc.exe", false},
        {"javascript:alert(1)", false},
        {"ms-settings:privacy", false},
        {"\\\\server\\share\\setup.exe", false},
        {"C:\\Users\\me\\setup.exe", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:443/", false},
        {"https://user@/", false},
        {"https://[]/", false},
        {"https://host.example/a b", false},
        {"https://host.example/\n--flag", false},
        {" https://host.example/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_https_url(c.url), c.https) << c.url;
    }
}

TEST(SettingsView, FollowsTheChannelTheBusyStateAndTheFlag) {
    struct Case {
        Channel channel;
        bool busy;
        bool usage;
        SettingsView view;
    };
    // In the expected view, the number is the channel's position in the list, the first flag is
    // the opposite of `busy`, and the last repeats `usage`.
    const Case cases[] = {
        {Channel::Stable,
         false,
         true,
         {0, true, "Tested releases. Recommended for most people.", true}},
        {Channel::Beta,
         false,
         false,
         {1, true, "Upcoming releases, before they reach Stable.", false}},
        {Channel::Nightly,
         true,
         true,
         {2, false, "The latest builds, for testing. Expect rough edges.", true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(settings_view(c.channel, c.busy, c.usage), c.view) << static_cast<int>(c.channel);
    }
    // The way back from a list position to a channel; a position outside 0 to 2, on either side,
    // gives no channel instead of the nearest one.
    EXPECT_EQ(channel_at(0), Channel::Stable);
    EXPECT_EQ(channel_at(1), Channel::Beta);
    EXPECT_EQ(channel_at(2), Channel::Nightly);
    EXPECT_EQ(channel_at(3), std::nullopt);
    EXPECT_EQ(channel_at(-1), std::nullopt);
}

client::UsbDevice usb_with_serial(std::optional<std::string> serial) {
    client::UsbDevice device;
    device.info.bus_id = "1";
    // With bus "1", this port path reads as "Port 1-3.2" where the serial number gives no
    // identifier.
    device.info.ports = {3, 2};
    device.info.serial_number = std::move(serial);
    return device;
}

TEST(AboutDevice, RowsOfAnIdentifiedDevice) {
    // Only the first group of the UUID is shown, and the protocol version appears in no row.
    EXPECT_EQ(about_device({.version = "1.2.3", .hardware_revision = 2, .protocol_version = 3},
                           usb_with_serial("1b4e28ba-2fa1-51d2-883f-0016d3cca427")),
              (AboutDevice{"1.2.3", "Revision 2", "1b4e28ba"}));
    EXPECT_EQ(about_device({.version = "1.4.2", .hardware_revision = std::nullopt},
                           usb_with_serial(std::nullopt)),
              (AboutDevice{"1.4.2", "Unknown", "Port 1-3.2"}));
    // Revision 0 is a real value, unlike an absent one, and a serial number that is not a UUID
    // counts as missing.
    EXPECT_EQ(
        about_device({.version = "2.0.0", .hardware_revision = 0}, usb_with_serial("not a uuid")),
        (AboutDevice{"2.0.0", "Revision 0", "Port 1-3.2"}));
}

TEST(PageLabel, TheNavigationLabels) {
    EXPECT_EQ(page_label(Page::Device), "Device");
    EXPECT_EQ(page_label(Page::J2534Driver), "J2534 Driver");
    EXPECT_EQ(page_label(Page::Settings), "Settings");
    EXPECT_EQ(page_label(Page::About), "About");
}

}  // namespace
}  // namespace korvane::app
