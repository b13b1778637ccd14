// The boot-port rules over made-up listings, the texts of the flashing job's
// errors, and the progress it reports.

#include "korvane/client/serial_flash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client = korvane::client;
namespace serial = korvane::serial;
namespace rt = korvane::rt;

namespace {

serial::PortInfo usb(std::string name, std::optional<std::string> serial_number,
                     std::uint16_t vendor = 0x303A, std::uint16_t product = 0x1001) {
    return serial::PortInfo{.name = std::move(name),
                            .vendor = vendor,
                            .product = product,
                            .serial_number = std::move(serial_number)};
}

client::MacAddress mac(std::string_view text) {
    return *client::MacAddress::parse(text);
}

const char* kMac = "F4:12:FA:00:11:22";
const char* kOther = "F4:12:FA:00:11:33";

}  // namespace

TEST(BootPorts, ListingRules) {
    struct Case {
        const char* rule;
        std::vector<serial::PortInfo> listed;
        std::vector<client::BootPort> found;
    };
    const std::vector<Case> cases = {
        {"a boot port", {usb("/dev/ttyACM0", kMac)}, {{mac(kMac), "/dev/ttyACM0"}}},
        {"colons", {usb("COM3", "f4:12:fa:00:11:22")}, {{mac(kMac), "COM3"}}},
        {"hyphens", {usb("COM3", "F4-12-FA-00-11-22")}, {{mac(kMac), "COM3"}}},
        {"lower case, no separators", {usb("COM3", "f412fa001122")}, {{mac(kMac), "COM3"}}},
        {"upper case, no separators", {usb("COM3", "F412FA001122")}, {{mac(kMac), "COM3"}}},
        {"no serial number", {usb("/dev/ttyACM0", std::nullopt)}, {}},
        {"ten digits", {usb("/dev/ttyACM0", "F4:12:FA:00:11")}, {}},
        {"fourteen digits", {usb("/dev/ttyACM0", "F4:12:FA:00:11:22:33")}, {}},
        {"not hexadecimal", {usb("/dev/ttyACM0", "G4:12:FA:00:11:22")}, {}},
        {"another vendor", {usb("/dev/ttyACM0", kMac, 0x10C4)}, {}},
        {"another product", {usb("/dev/ttyACM0", kMac, 0x303A, 0x834E)}, {}},
        {"not a USB port", {serial::PortInfo{.name = "/dev/ttyS0", .serial_number = kMac}}, {}},
        {"one entry per MAC, in first-seen order",
         {usb("/dev/ttyACM1", kOther), usb("/dev/ttyACM0", kMac), usb("/dev/ttyACM2", kOther)},
         {{mac(kOther), "/dev/ttyACM1"}, {mac(kMac), "/dev/ttyACM0"}}},
        {"a /dev/tty. name gives way to a later one",
         {usb("/dev/tty.usbmodem1101", kMac), usb("/dev/cu.usbmodem1101", kMac)},
         {{mac(kMac), "/dev/cu.usbmodem1101"}}},
        {"a later /dev/tty. name does not replace another",
         {usb("/dev/cu.usbmodem1101", kMac), usb("/dev/tty.usbmodem1101", kMac)},
         {{mac(kMac), "/dev/cu.usbmodem1101"}}},
        {"of two /dev/tty. names the last wins",
         {usb("/dev/tty.a", kMac), usb("/dev/tty.b", kMac)},
         {{mac(kMac), "/dev/tty.b"}}},
        {"of two other names the first wins",
         {usb("/dev/cu.a", kMac), usb("/dev/cu.b", kMac)},
         {{mac(kMac), "/dev/cu.a"}}},
        {"exactly /dev/tty (8 bytes) does not give way",
         {usb("/dev/tty", kMac), usb("/dev/cu.b", kMac)},
         {{mac(kMac), "/dev/tty"}}},
        {"the replaced entry keeps its place",
         {usb("/dev/tty.a", kMac), usb("/dev/cu.o", kOther), usb("/dev/cu.a", kMac)},
         {{mac(kMac), "/dev/cu.a"}, {mac(kOther), "/dev/cu.o"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(client::boot_ports(c.listed), c.found);
    }
}

TEST(BootPorts, UsbPortByExactName) {
    const std::vector<serial::PortInfo> listed = {
        serial::PortInfo{.name = "/dev/ttyS0"},
        usb("/dev/ttyACM0", std::nullopt, 0x1234, 0x5678),
        usb("/dev/ttyACM1", kMac),
    };
    EXPECT_EQ(client::usb_port_named(listed, "/dev/ttyACM1"), listed[2]);
    EXPECT_EQ(client::usb_port_named(listed, "/dev/ttyACM0"), listed[1])
        << "any USB port, with or without a serial number";
    EXPECT_EQ(client::usb_port_named(listed, "/dev/ttyacm1"), std::nullopt) << "case matters";
    EXPECT_EQ(client::usb_port_named(listed, "/dev/ttyS0"), std::nullopt) << "not a USB port";
}

TEST(FlashError, TextsSourcesAndDebugForms) {
    serial::SerialError enumeration{serial::SerialError::Kind::List, "simulated bus: gone"};
    serial::FlasherError refused{serial::FlasherError::Kind::Refused,
                                 "FLASH_DATA was refused (error 0xc4)"};
    struct Case {
        client::FlashError error;
        std::string text;
        std::optional<std::string> source;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {client::FlashError::list_ports(enumeration), "Couldn't list the serial ports",
         "simulated bus: gone", R"x(ListPorts("simulated bus: gone"))x"},
        {client::FlashError::port_gone("/dev/ttyACM0"), "Its serial port /dev/ttyACM0 is gone",
         std::nullopt, R"x(PortGone { port: "/dev/ttyACM0" })x"},
        {client::FlashError::open("COM7", {serial::SerialError::Kind::Open, "COM7: busy"}),
         "Couldn't open COM7", "COM7: busy", R"x(Open { port: "COM7", source: "COM7: busy" })x"},
        {client::FlashError::connect("COM7", refused), "Couldn't connect to its bootloader on COM7",
         refused.text(),
         R"x(Connect { port: "COM7", source: "FLASH_DATA was refused (error 0xc4)" })x"},
        {client::FlashError::write(0, refused), "Writing at 0x0 failed", refused.text(),
         R"x(Write { offset: 0, source: "FLASH_DATA was refused (error 0xc4)" })x"},
        {client::FlashError::write(0x8000, refused), "Writing at 0x8000 failed", refused.text(),
         R"x(Write { offset: 32768, source: "FLASH_DATA was refused (error 0xc4)" })x"},
        {client::FlashError::reset(refused), "Couldn't reset it into the firmware", refused.text(),
         R"x(Reset("FLASH_DATA was refused (error 0xc4)"))x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.source(), c.source);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(FlashProgress, SendsWritingStepsAndToleratesAGoneReceiver) {
    auto [tx, rx] = rt::unbounded_channel<client::BootloaderStep>();
    {
        client::FlashProgress progress(tx);
        progress.init(0, 23);
        progress.update(1);
        progress.verifying();
        progress.update(23);
        progress.finish(false);
    }
    std::vector<client::BootloaderStep> got;
    while (auto step = rx.try_recv()) got.push_back(*step);
    EXPECT_EQ(got, (std::vector<client::BootloaderStep>{client::BootloaderStep::writing(0, 23),
                                                        client::BootloaderStep::writing(1, 23),
                                                        client::BootloaderStep::writing(23, 23)}));
    EXPECT_EQ(got[1].debug(), "Writing { written: 1, total: 23 }");

    // Nobody listens any more: the steps are dropped and nothing else happens.
    { auto gone = std::move(rx); }
    client::FlashProgress progress(tx);
    progress.init(0, 2);
    progress.update(2);
}
