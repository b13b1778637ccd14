// Device identity: the serial number read as a UUID, addresses made from listed devices and
// matched against them, and the texts that name a device on the pages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvane/client/identity.hpp"

using korvane::client::DeviceAddress;
using korvane::client::MacAddress;
using korvane::client::ShortCode;
using korvane::client::UsbDevice;
using korvane::client::Uuid;

namespace client = korvane::client;

namespace {

UsbDevice device(std::optional<std::string> serial, std::vector<std::uint8_t> ports = {3, 2},
                 std::string bus = "1") {
    UsbDevice d;
    d.info.bus_id = std::move(bus);
    d.info.ports = std::move(ports);
    d.info.serial_number = std::move(serial);
    return d;
}

}  // namespace

TEST(DeviceIdentity, ASerialNumberThatIsAUuidNamesTheDevice) {
    auto d = device("4CB3A3E2B77A4C6D9F2C0A1B2C3D4E5F");
    auto address = DeviceAddress::from_usb(d);
    ASSERT_EQ(address.kind(), DeviceAddress::Kind::Uuid);
    EXPECT_EQ(address.display(), "4cb3a3e2-b77a-4c6d-9f2c-0a1b2c3d4e5f");
    EXPECT_EQ(client::short_id(d), "4cb3a3e2");
    EXPECT_EQ(client::device_label(d), "4cb3a3e2");
    EXPECT_EQ(client::device_location(d), "4cb3a3e2 (port 1-3.2)");
    EXPECT_EQ(d.display(), "4cb3a3e2-b77a-4c6d-9f2c-0a1b2c3d4e5f on port 1-3.2");
    EXPECT_TRUE(address.matches(device("4cb3a3e2-b77a-4c6d-9f2c-0a1b2c3d4e5f", {9})))
        << "the same UUID on another port";
    EXPECT_FALSE(address.matches(device(std::nullopt)));
}

TEST(DeviceIdentity, WithoutAUuidTheDeviceIsNamedByItsPort) {
    for (std::optional<std::string> serial :
         {std::optional<std::string>(), std::optional<std::string>("0211AABBCCDD")}) {
        SCOPED_TRACE(serial.value_or("no serial number"));
        auto d = device(serial);
        auto address = DeviceAddress::from_usb(d);
        ASSERT_EQ(address.kind(), DeviceAddress::Kind::Text);
        EXPECT_EQ(address.display(), "1-3.2");
        EXPECT_FALSE(client::short_id(d).has_value());
        EXPECT_EQ(client::device_label(d), "Port 1-3.2");
        EXPECT_EQ(client::device_location(d), "Port 1-3.2");
        EXPECT_EQ(d.display(), "port 1-3.2");
        EXPECT_TRUE(address.matches(device(std::nullopt)));
        EXPECT_FALSE(address.matches(device(std::nullopt, {3, 1}))) << "moved to another port";
        EXPECT_FALSE(address.matches(device(std::nullopt, {3, 2}, "2")));
    }
}

TEST(DeviceIdentity, UuidsParseInTheirStandardForms) {
    const Uuid expected = *Uuid::parse("4cb3a3e2-b77a-4c6d-9f2c-0a1b2c3d4e5f");
    for (const char* text :
         {"4CB3A3E2B77A4C6D9F2C0A1B2C3D4E5F", "4cb3a3e2-b77a-4c6d-9f2c-0a1b2c3d4e5f",
          "{4cb3a3e2-B77A-4c6d-9f2c-0a1b2c3d4e5f}",
          "urn:uuid:4cb3a3e2-b77a-4c6d-9f2c-0a1b2c3d4e5f"}) {
        EXPECT_EQ(Uuid::parse(text), expected) << text;
    }
    for (const char* text :
         {"", "4cb3a3e2b77a4c6d9f2c0a1b2c3d4e5", "4cb3a3e2-b77a4-c6d-9f2c-0a1b2c3d4e5f",
          "4cb3a3e2-b77a-4c6d-9f2c-0a1b2c3d4e5g", "02:11:22:33:44:55",
          "{4cb3a3e2b77a4c6d9f2c0a1b2c3d4e5f}"}) {
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    }
}

TEST(DeviceIdentity, TheDeviceUuidIsTheVersion5UuidOfTheMac) {
    MacAddress zero;
    EXPECT_EQ(client::device_uuid(zero).text(), "b0c9e307-997b-5295-ae34-247e5aae50db");
    auto mac = *MacAddress::parse("02:11:22:33:44:55");
    auto u = client::device_uuid(mac);
    EXPECT_EQ(client::device_uuid(mac), u) << "the same MAC gives the same UUID";
    EXPECT_NE(u, client::device_uuid(zero));
    EXPECT_EQ(u.bytes[6] >> 4, 5) << "version 5";
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80) << "the RFC's variant";
}

TEST(DeviceIdentity, OtherAddressKindsDisplayAndNeverMatchAUsbDevice) {
    using client::SocketAddress;
    const std::array<std::uint8_t, 16> link_local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                     0,    0,    0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> documentation = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                        0,    0,    0,    0x01, 0, 0, 0, 0x10};
    const std::array<std::uint8_t, 16> mapped = {0, 0, 0,    0,    0,  0, 0, 0,
                                                 0, 0, 0xff, 0xff, 10, 0, 0, 7};
    struct Case {
        SocketAddress address;
        std::string display;
    };
    const std::vector<Case> cases = {
        {SocketAddress::v4({192, 168, 4, 1}, 80), "192.168.4.1:80"},
        {SocketAddress::v4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
        {SocketAddress::v6(link_local, 8080), "[fe80::1]:8080"},
        {SocketAddress::v6(link_local, 443, 3), "[fe80::1%3]:443"},
        {SocketAddress::v6(documentation, 65535), "[2001:db8::1:0:10]:65535"},
        {SocketAddress::v6(mapped, 1), "[::ffff:10.0.0.7]:1"},
        {SocketAddress::v6({}, 9), "[::]:9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceAddress::socket(c.address).display(), c.display);
    }
    auto v4 = DeviceAddress::socket(SocketAddress::v4({192, 168, 4, 1}, 80));
    EXPECT_NE(v4, DeviceAddress::socket(SocketAddress::v4({192, 168, 4, 1}, 81)));
    auto code = DeviceAddress::code(*ShortCode::from_wire(0x324D374B));  // "K7M2"
    EXPECT_EQ(code.display(), "K7M2");
    auto d = device("4CB3A3E2B77A4C6D9F2C0A1B2C3D4E5F");
    EXPECT_FALSE(v4.matches(d));
    EXPECT_FALSE(code.matches(d));
    EXPECT_EQ(DeviceAddress::text("1-3.2"), DeviceAddress::from_usb(device(std::nullopt)));
    EXPECT_NE(DeviceAddress::text("1-3.2"), DeviceAddress::text("1-3.3"));
}
