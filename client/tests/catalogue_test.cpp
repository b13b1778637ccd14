// The command catalogue and the texts of the request errors.

#include <gtest/gtest.h>

#include "korvane/client/command.hpp"
#include "korvane/client/errors.hpp"

using namespace korvane::client;
using namespace std::chrono_literals;

TEST(Command, KeysAndDebugTexts) {
    struct Case {
        Command command;
        std::uint16_t key;
        std::string debug;
    };
    const Case cases[] = {
        {SystemCommand::Identify, 0x1E00, "System(Identify)"},
        {SystemCommand::GetNetworkSettings, 0x1B00, "System(GetNetworkSettings)"},
        {J2534Command::Echo, 0x0101, "J2534(Echo)"},
        {J2534Command::SetLLine, 0x1901, "J2534(SetLLine)"},
        {J2534Command::WriteISO15765Message, 0x0201, "J2534(WriteISO15765Message)"},
        {StoreCommand::GetStoreUsage, 0x0904, "Store(GetStoreUsage)"},
        {FileSystemCommand::Remove, 0x1302, "FileSystem(Remove)"},
        {JobsCommand::CancelJob, 0x0403, "Jobs(CancelJob)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.command.key(), c.key) << c.debug;
        EXPECT_EQ(c.command.debug(), c.debug);
        EXPECT_EQ(Command::from_key(c.key), c.command) << c.debug;
    }
    EXPECT_EQ(Command(SystemCommand::GetNetworkSettings).key_bytes(),
              (std::array<std::uint8_t, 2>{0x00, 0x1B}));
    EXPECT_EQ(command_name(SystemCommand::GetBluetoothLink), "GetBluetoothLink");
}

TEST(Command, NumbersOutsideTheCatalogueNameNothing) {
    for (std::uint16_t key : {0x0801, 0x0F01, 0x1101, 0x1601, 0x2101, 0x0000, 0x2000, 0x0105}) {
        EXPECT_FALSE(Command::from_key(key)) << std::hex << key;
    }
    int named = 0;
    for (int n = 0; n < 256; ++n) named += command_name(Service::System, std::uint8_t(n)) ? 1 : 0;
    EXPECT_EQ(named, 31);
}

TEST(DeviceErrorCode, TextsAndNames) {
    EXPECT_EQ(text(device_error_from_status(25)),
              "The request data was malformed, or held a value the device doesn't know");
    EXPECT_EQ(text(DeviceErrorCode::Unsupported),
              "The device doesn't support this request. Its firmware may be older than this "
              "client, or built without this module");
    EXPECT_EQ(text(DeviceErrorCode::Locked),
              "Only staff may send this request, and the connection isn't unlocked");
    EXPECT_EQ(RequestError(DeviceErrorCode(23)).text(),
              "The Wi-Fi password isn't 8 to 63 characters of printable ASCII, as WPA2 needs");
    EXPECT_EQ(text(DeviceErrorCode::UpdateFinalisationIncorrectCrcOrHmac),
              "Attempt to finalise invalid crc or hmac");
    EXPECT_EQ(fmt::format("{}", DeviceErrorCode::AesError), "Failed to run aes method");
    EXPECT_EQ(debug(DeviceErrorCode::UpdateBlockOutOfOrder), "UpdateBlockOutOfOrder");
    for (int status = 1; status <= 255; ++status) {
        auto code = device_error_from_status(std::uint8_t(status));
        EXPECT_FALSE(text(code).empty()) << status;
        EXPECT_FALSE(debug(code).empty()) << status;
        EXPECT_NE(text(code).back(), '.') << "no final full stop";
    }
}

TEST(ProtocolError, TextsAndDebugForms) {
    struct Case {
        ProtocolError error;
        std::string text;
        std::string debug;
    };
    const Case cases[] = {
        {ProtocolError::closed(), "The connection to the device closed", "Closed"},
        {ProtocolError::invalid_frame(), "The received frame was invalid", "InvalidFrame"},
        {ProtocolError::unexpected_control(), "The control byte recieved was not expected",
         "UnexpectedControl"},
        {ProtocolError::overloaded(), "Header overload bit was set", "Overloaded"},
        {ProtocolError::timeout(3s), "No response from the device within 3s", "Timeout(3s)"},
        {ProtocolError::payload_too_large(5000),
         "The request payload is 5000 bytes, more than the 4188 a packet carries",
         "PayloadTooLarge(5000)"},
        {ProtocolError::layout_mismatch(SystemCommand::GetBootImages),
         "The device's firmware lays out System(GetBootImages) differently from this software, "
         "so it wasn't sent. Update the firmware and this software to versions that match",
         "LayoutMismatch(System(GetBootImages))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(RequestError(c.error).text(), c.text) << "nothing added";
        EXPECT_EQ(RequestError(c.error).debug(), "Protocol(" + c.debug + ")");
    }
    EXPECT_EQ(RequestError(DeviceErrorCode::Locked).debug(), "ErrorCode(Locked)");
}

TEST(DurationText, CompactDebugForms) {
    const std::pair<Duration, std::string> cases[] = {
        {3s, "3s"},   {1500ms, "1.5s"},   {120s, "120s"},
        {5ms, "5ms"}, {1250us, "1.25ms"}, {20us, "20µs"},
        {7ns, "7ns"}, {0s, "0ns"},        {1000000001ns, "1.000000001s"},
    };
    for (const auto& [duration, text] : cases) EXPECT_EQ(duration_text(duration), text);
}
