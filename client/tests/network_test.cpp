// The Wi-Fi settings record, changes and their validation, and the three requests.

#include "korvane/client/network.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "korvane/client/system.hpp"
#include "memory_device.hpp"

namespace klog = korvane::log;
namespace rt = korvane::rt;
using namespace korvane::client;
using namespace korvane::client::testing;

namespace {

void put_text(Bytes& record, std::size_t at, std::string_view text) {
    record[at] = std::uint8_t(text.size());
    std::copy(text.begin(), text.end(), record.begin() + std::ptrdiff_t(at + 1));
}

// Code K7M2, name "Board" (the default), no access-point password, Station mode, joined to
// "Garage" (no password) at 192.168.1.20.
Bytes example_record() {
    Bytes r(kNetworkRecordSize, 0);
    r[0] = 'K';
    r[1] = '7';
    r[2] = 'M';
    r[3] = '2';
    put_text(r, 4, "Board");
    r[34] = 1;
    r[99] = 0;
    r[100] = 1;
    put_text(r, 101, "Garage");
    r[198] = 3;
    r[199] = 192;
    r[200] = 168;
    r[201] = 1;
    r[202] = 20;
    return r;
}

NetworkSettingsChange change_with_name(std::string name) {
    NetworkSettingsChange c;
    c.name = TextChange::set(std::move(name));
    return c;
}

class NetworkTest : public ::testing::Test {
  protected:
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

}  // namespace

TEST(NetworkRecord, TheExampleRecordDecodes) {
    auto settings = decode_network_settings(example_record());
    ASSERT_TRUE(settings) << settings.error().debug();
    EXPECT_EQ(settings->code.text(), "K7M2");
    EXPECT_EQ(settings->name, "Board");
    EXPECT_TRUE(settings->name_is_default);
    EXPECT_FALSE(settings->ap_password);
    EXPECT_FALSE(settings->ap_password_is_default);
    EXPECT_EQ(settings->wifi_mode, WifiMode::Station);
    ASSERT_TRUE(settings->station);
    EXPECT_EQ(settings->station->ssid, "Garage");
    EXPECT_FALSE(settings->station->password);
    EXPECT_EQ(settings->station_state, StationState::Joined);
    EXPECT_EQ(settings->station_ip, (Ipv4Address{192, 168, 1, 20}));
    EXPECT_EQ(station_status_text(*settings), "On Garage at 192.168.1.20");

    auto record = example_record();
    record.resize(240, 0xEE);  // bytes after the record are ignored
    EXPECT_EQ(decode_network_settings(record), settings);
}

TEST(NetworkRecord, StationStatusTexts) {
    struct Case {
        std::uint8_t state;
        bool with_ssid;
        std::string text;
    };
    const Case cases[] = {
        {0, true, "Off"},
        {1, true, "Running its access point"},
        {2, true, "Joining Garage"},
        {2, false, "Joining the network"},
        {3, false, "On the network at 192.168.1.20"},
        {4, true, "Couldn't join Garage, so running its access point too"},
    };
    for (const auto& c : cases) {
        auto record = example_record();
        record[198] = c.state;
        if (!c.with_ssid) record[101] = 0;
        auto settings = decode_network_settings(record);
        ASSERT_TRUE(settings);
        EXPECT_EQ(station_status_text(*settings), c.text);
        EXPECT_EQ(settings->station_ip.has_value(), c.state == 3) << "an address only while Joined";
        EXPECT_EQ(settings->station.has_value(), c.with_ssid);
    }
    NetworkSettings joined_without_address;
    joined_without_address.station_state = StationState::Joined;
    joined_without_address.station = StationSettings{"Garage", std::nullopt};
    EXPECT_EQ(station_status_text(joined_without_address), "On Garage");
}

TEST(NetworkRecord, UnreadableRecordsAreInvalidFrames) {
    auto with = [](std::size_t at, std::uint8_t value) {
        auto r = example_record();
        r[at] = value;
        return r;
    };
    auto short_record = example_record();
    short_record.pop_back();
    const Bytes records[] = {with(2, 'O'), with(100, 2), with(198, 5), short_record};
    for (const auto& r : records) {
        EXPECT_EQ(decode_network_settings(r),
                  std::unexpected(RequestError(ProtocolError::invalid_frame())));
    }
    // Texts that read as absent: a length over the capacity, bytes that are not UTF-8.
    auto r = example_record();
    r[4] = 30;
    r[35] = 3;
    r[36] = 0xC3;
    r[37] = 0x28;
    r[38] = 'a';
    auto settings = decode_network_settings(r);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->name, "");
    EXPECT_FALSE(settings->ap_password);
}

TEST(NetworkChange, EncodesOnlyTheChangedFields) {
    NetworkSettingsChange mode_only;
    mode_only.wifi_mode = WifiMode::AccessPoint;
    auto encoded = encode_network_settings(mode_only);
    ASSERT_TRUE(encoded);
    std::array<std::uint8_t, kNetworkChangeSize> expected{};
    expected[0] = 0x04;
    EXPECT_EQ(*encoded, expected);

    NetworkSettingsChange defaults;
    defaults.name = TextChange::to_default();
    defaults.ap_password = TextChange::set("12345678");
    encoded = encode_network_settings(defaults);
    ASSERT_TRUE(encoded);
    expected = {};
    expected[0] = 0x12;
    expected[31] = 8;
    std::string_view pw = "12345678";
    std::copy(pw.begin(), pw.end(), expected.begin() + 32);
    EXPECT_EQ(*encoded, expected);

    NetworkSettingsChange station = change_with_name("Board");
    station.ap_password = TextChange::to_default();
    station.station = StationSettings{"Garage", std::nullopt};
    encoded = encode_network_settings(station);
    ASSERT_TRUE(encoded);
    expected = {};
    expected[0] = 0x01 | 0x20 | 0x08;
    expected[1] = 5;
    std::string_view name = "Board";
    std::copy(name.begin(), name.end(), expected.begin() + 2);
    expected[96] = 6;
    std::string_view ssid = "Garage";
    std::copy(ssid.begin(), ssid.end(), expected.begin() + 97);
    EXPECT_EQ(*encoded, expected) << "a network without a password has a field of length 0";
}

TEST(NetworkChange, ValidationRunsInFieldOrder) {
    auto change = [](std::string name, std::optional<std::string> ap,
                     std::optional<StationSettings> station) {
        NetworkSettingsChange c;
        if (!name.empty()) c.name = TextChange::set(std::move(name));
        if (ap) c.ap_password = TextChange::set(*ap);
        c.station = std::move(station);
        return c;
    };
    const StationSettings empty_ssid{"", std::nullopt};
    struct Case {
        NetworkSettingsChange change;
        NetworkSettingsError error;
        std::string text;
    };
    const Case cases[] = {
        {change("", std::nullopt, StationSettings{std::string(33, 's'), std::nullopt}),
         SsidError::too_long(33), "The network's name is 33 bytes, and Wi-Fi takes at most 32"},
        {change(std::string(30, 'n'), std::nullopt, empty_ssid), NameError::too_long(30),
         "The name is 30 bytes, and a board's name is at most 29"},
        {change("Board", "1234567", empty_ssid), PasswordError::too_short(7),
         "The password is 7 characters, and Wi-Fi needs at least 8"},
        {change("Board", std::nullopt, empty_ssid), SsidError::empty(),
         "The network's name is empty"},
        {change("", std::nullopt, StationSettings{"Garage", "12345"}), PasswordError::too_short(5),
         "The password is 5 characters, and Wi-Fi needs at least 8"},
        {change("", "caf\xC3\xA9 au lait", std::nullopt), PasswordError::not_printable(),
         "The password has a character that isn't printable ASCII, as Wi-Fi needs"},
        {change("", std::string(64, 'p'), std::nullopt), PasswordError::too_long(64),
         "The password is 64 characters, and Wi-Fi takes at most 63"},
    };
    for (const auto& c : cases) {
        auto encoded = encode_network_settings(c.change);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error(), c.error);
        EXPECT_EQ(encoded.error().text(), c.text);
    }
    EXPECT_EQ(NetworkSettingsError(NameError::too_long(30)).debug(), "Name(TooLong(30))");
    EXPECT_EQ(NetworkSettingsError(RequestError(DeviceErrorCode::Locked)).debug(),
              "System(ErrorCode(Locked))");
}

TEST_F(NetworkTest, TheThreeRequestsReadTheRecord) {
    std::mutex mutex;
    std::vector<Bytes> requests;
    MemoryDevice device;
    device.serve(runtime, [&](MemoryDevice& d, const Frame& f) {
        std::lock_guard lock(mutex);
        requests.push_back(f.payload);
        d.reply_status(f.header.request_id, 0, example_record());
    });
    auto expected = decode_network_settings(example_record());
    ASSERT_TRUE(expected);
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        link.request_layouts = RequestLayouts{{0x1B00, kNetworkSettingsLayout},
                                              {0x1C00, kSetNetworkSettingsLayout},
                                              {0x1D00, kNetworkSettingsLayout}};
        auto got = co_await get_network_settings(link);
        EXPECT_EQ(got, *expected);
        auto reset = co_await reset_network_settings(link);
        EXPECT_EQ(reset, *expected);
        NetworkSettingsChange change;
        change.wifi_mode = WifiMode::Station;
        auto set = co_await set_network_settings(link, std::move(change));
        EXPECT_EQ(set, *expected);
    });
    std::lock_guard lock(mutex);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], (Bytes{0x00, 0x1B}));
    EXPECT_EQ(requests[1], (Bytes{0x00, 0x1D}));
    ASSERT_EQ(requests[2].size(), 2 + kNetworkChangeSize);
    EXPECT_EQ(requests[2][1], 0x1C);
    EXPECT_EQ(requests[2][2], 0x04) << "the flags byte";
    EXPECT_EQ(requests[2][2 + 95], 1) << "the mode byte";
}

TEST_F(NetworkTest, ShortRepliesAndRefusalsAreSystemErrors) {
    int replies = 0;
    MemoryDevice device;
    device.serve(runtime, [&](MemoryDevice& d, const Frame& f) {
        if (replies++ == 0) {
            auto record = example_record();
            record.pop_back();  // a reply of 204 bytes
            d.reply_status(f.header.request_id, 0, record);
        } else {
            d.reply_status(f.header.request_id, 24);
        }
    });
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto got = co_await get_network_settings(link);
        EXPECT_EQ(got, std::unexpected(RequestError(ProtocolError::invalid_frame())));
        NetworkSettingsChange change;
        change.wifi_mode = WifiMode::Station;
        auto set = co_await set_network_settings(link, std::move(change));
        CO_ASSERT_TRUE(!set);
        EXPECT_EQ(set.error(),
                  NetworkSettingsError(RequestError(DeviceErrorCode::NetworkSsidInvalid)));
    });
}

TEST_F(NetworkTest, InvalidInputOrADifferentLayoutSendsNothing) {
    MemoryDevice device;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        auto empty_name = change_with_name("");
        auto invalid = co_await set_network_settings(link, std::move(empty_name));
        CO_ASSERT_TRUE(!invalid);
        EXPECT_EQ(invalid.error(), NetworkSettingsError(NameError::empty()));

        link.request_layouts = RequestLayouts{{0x1C00, 0xDEADBEEF}};
        auto named = change_with_name("Board");
        auto refused = co_await set_network_settings(link, std::move(named));
        CO_ASSERT_TRUE(!refused);
        EXPECT_EQ(refused.error(), NetworkSettingsError(RequestError(ProtocolError::layout_mismatch(
                                       SystemCommand::SetNetworkSettings))));
        co_await flush_transport(link);
    });
    auto writes = device.writes_so_far();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].empty()) << "only the flush reached the writer";
}

// Payloads carry Wi-Fi passwords, and logs leave the machine: the request's debug record names
// the key and the length only.
TEST_F(NetworkTest, APasswordNeverReachesTheLog) {
    const std::string secret = "correct-horse-battery";
    MemoryDevice device;
    device.serve(runtime, [&](MemoryDevice& d, const Frame& f) {
        d.reply_status(f.header.request_id, 0, example_record());
    });
    klog::ScopedCapture capture;
    run(runtime, [&]() -> rt::Async<void> {
        auto link = device.start(runtime);
        NetworkSettingsChange change;
        change.ap_password = TextChange::set(secret);
        change.station = StationSettings{"Garage", secret};
        auto set = co_await set_network_settings(link, std::move(change));
        EXPECT_TRUE(set) << (set ? "" : set.error().debug());
    });
    auto transfers = capture->records_with("protocol_transfer_vectored");
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].level, klog::Level::Debug);
    EXPECT_EQ(transfers[0].field_text("key"), "0x1C00");
    EXPECT_EQ(transfers[0].field_text("payload_len"), "195");
    for (const auto& record : capture->records()) {
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        for (const auto& field : record.fields) {
            std::string text = klog::value_text(field.value);
            EXPECT_EQ(text.find(secret), std::string::npos) << field.name;
            EXPECT_EQ(text.find("99, 111, 114, 114"), std::string::npos) << "no bytes either";
        }
    }
}
