// The Windows form of the system's serial ports: the USB details read from a device's instance
// id, the path a port opens through, and the backend against the system.

#include <gtest/gtest.h>

#include "korvane/hw/serial.hpp"
#include "serial_windows.hpp"

using namespace korvane::serial;

TEST(WindowsSerialPorts, UsbDetailsComeFromTheInstanceId) {
    struct Case {
        const wchar_t* id;
        std::optional<detail::UsbIds> want;
    };
    using Ids = detail::UsbIds;
    const Case cases[] = {
        {L"USB\\VID_303A&PID_1001\\5C3A9F01", Ids{0x303A, 0x1001, "5C3A9F01"}},
        {L"usb\\vid_10c4&pid_ea60\\0001", Ids{0x10C4, 0xEA60, "0001"}},
        // The system made the last part up (it holds '&'), or it names one interface.
        {L"USB\\VID_303A&PID_1001\\6&2A8C&0&2", Ids{0x303A, 0x1001, std::nullopt}},
        {L"USB\\VID_303A&PID_1001&MI_00\\7&1D&0&0000", Ids{0x303A, 0x1001, std::nullopt}},
        // Not a USB device, or ids that are not four hex digits.
        {L"ACPI\\PNP0501\\1", std::nullopt},
        {L"FTDIBUS\\VID_0403+PID_6001+A1\\0000", std::nullopt},
        {L"USB\\VID_30G4&PID_1001\\1", std::nullopt},
        {L"USB\\VID_303A&PID_10\\1", std::nullopt},
        {L"USB\\ROOT_HUB30\\4&1", std::nullopt},
        {L"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = detail::usb_ids(c.id);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << detail::narrow(c.id);
        if (!got) continue;
        EXPECT_EQ(got->vendor, c.want->vendor) << detail::narrow(c.id);
        EXPECT_EQ(got->product, c.want->product) << detail::narrow(c.id);
        EXPECT_EQ(got->serial, c.want->serial) << detail::narrow(c.id);
    }
}

TEST(WindowsSerialPorts, PortsOpenThroughTheDeviceNamespace) {
    EXPECT_EQ(detail::device_path("COM3"), L"\\\\.\\COM3");
    EXPECT_EQ(detail::device_path("COM12"), L"\\\\.\\COM12");
    EXPECT_EQ(detail::widen(detail::narrow(L"Gerät")), L"Gerät");
}

TEST(WindowsSerialPorts, ListingWorksAndAMissingPortIsAnOpenError) {
    auto backend = make_system_backend();
    auto ports = backend->list_ports();
    ASSERT_TRUE(ports.has_value()) << ports.error().text();
    for (const auto& p : *ports) EXPECT_TRUE(p.name.starts_with("COM")) << p.name;
    auto port = backend->open_port("COM249");
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().kind, SerialError::Kind::Open);
    EXPECT_TRUE(port.error().message.starts_with("COM249: opening the port: "))
        << port.error().message;
}
