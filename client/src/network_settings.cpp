/*
 * Translates network settings between their typed form and two fixed-layout byte records: the
 * argument that changes them and the record a device answers with. encode_network_settings
 * validates each requested change and marks it with a flag bit, since a field that is not changed
 * is left as zeros. decode_network_settings checks the size and the enumerated bytes before it
 * casts them. The remaining functions turn settings, states and errors into text.
 */
#include "korvane/client/network_settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "korvane/core/bytes.hpp"

namespace korvane::client {

namespace {

// Offsets of the settings record.
constexpr std::size_t kCode = 0;
// The fields lie back to back: the name takes the 30 bytes from 4 up to the flag at 34, each
// password 64 bytes and the SSID 33. An offset moved alone makes its field overlap a neighbour or
// leaves a gap.
constexpr std::size_t kName = 4;
constexpr std::size_t kNameIsDefault = 34;
constexpr std::size_t kApPassword = 35;
constexpr std::size_t kApPasswordIsDefault = 99;
constexpr std::size_t kMode = 100;
constexpr std::size_t kSsid = 101;
constexpr std::size_t kStationPassword = 134;
constexpr std::size_t kState = 198;
constexpr std::size_t kIp = 199;

// Offsets and flags of the SetNetworkSettings argument.
constexpr std::size_t kChangeName = 1;
// Byte 0 holds the flags and the name starts at 1. The texts are as wide as in the settings
// record: 30 bytes up to here, then 64, one byte for the mode, 33 for the SSID, and the station
// password.
constexpr std::size_t kChangeApPassword = 31;
constexpr std::size_t kChangeMode = 95;
constexpr std::size_t kChangeSsid = 96;
constexpr std::size_t kChangeStationPassword = 129;
// The bits combine: a new name with a new mode is 0x01 | 0x04 = 0x05. A text's set bit and its
// default bit never go out together, since one TextChange has one kind.
constexpr std::uint8_t kFlagName = 0x01;
constexpr std::uint8_t kFlagApPassword = 0x02;
constexpr std::uint8_t kFlagMode = 0x04;
constexpr std::uint8_t kFlagStation = 0x08;
constexpr std::uint8_t kFlagNameDefault = 0x10;
constexpr std::uint8_t kFlagApPasswordDefault = 0x20;

template <std::size_t N>
std::optional<std::string> read_text(std::span<const std::uint8_t> record, std::size_t at) {
    // The field is one byte wider than the longest text, hence N + 1. Nothing here checks that the
    // record reaches that far; decode_network_settings does so before its first call.
    auto field = record.subspan(at).first<N + 1>();
    return BoundedString<N>::from_field(field).as_str();
}

// Stores the text at `at`; TooLong of the field's own error type when it does not fit (it
// cannot, once validated).
template <std::size_t N, typename Error>
std::expected<void, Error> store_text(std::span<std::uint8_t> out, std::size_t at,
                                      std::string_view text) {
    auto field = BoundedString<N>::make(text);
    if (!field) return std::unexpected(Error::too_long(text.size()));
    std::copy(field->field().begin(), field->field().end(), out.begin() + std::ptrdiff_t(at));
    return {};
}

}  // namespace

std::string_view debug(WifiMode mode) {
    switch (mode) {
        case WifiMode::AccessPoint:
            return "AccessPoint";
        case WifiMode::Station:
            return "Station";
    }
    return "";
}

std::string_view debug(StationState state) {
    switch (state) {
        case StationState::Off:
            return "Off";
        case StationState::AccessPoint:
            return "AccessPoint";
        case StationState::Joining:
            return "Joining";
        case StationState::Joined:
            return "Joined";
        case StationState::FellBack:
            return "FellBack";
    }
    return "";
}

std::string ipv4_text(const Ipv4Address& a) {
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string NetworkSettingsError::text() const {
    return std::visit([](const auto& e) { return e.text(); }, value_);
}

std::string NetworkSettingsError::debug() const {
    // Indexed by the variant's alternative, so the names must stay in the order in which value_
    // lists its types; index 2 gives Ssid(...).
    static constexpr std::string_view kNames[] = {"Name", "Password", "Ssid", "System"};
    auto inner = std::visit([](const auto& e) { return e.debug(); }, value_);
    return fmt::format("{}({})", kNames[value_.index()], inner);
}

std::expected<std::array<std::uint8_t, kNetworkChangeSize>, NetworkSettingsError>
encode_network_settings(const NetworkSettingsChange& change) {
    // Starts as zeros, so a field that is not changed goes out as zeros with its flag clear.
    std::array<std::uint8_t, kNetworkChangeSize> out{};
    std::uint8_t flags = 0;

    switch (change.name.kind()) {
        case TextChange::Kind::Unchanged:
            break;
        case TextChange::Kind::Default:
            // Going back to the default is the flag alone; no text is stored.
            flags |= kFlagNameDefault;
            break;
        case TextChange::Kind::Set: {
            const auto& name = change.name.value();
            // The first invalid part ends the encoding, and the partly filled array is dropped
            // with it.
            if (auto valid = validate_name(name); !valid) return std::unexpected(valid.error());
            auto stored = store_text<kNameCapacity, NameError>(out, kChangeName, name);
            if (!stored) return std::unexpected(stored.error());
            flags |= kFlagName;
            break;
        }
    }

    switch (change.ap_password.kind()) {
        case TextChange::Kind::Unchanged:
            break;
        case TextChange::Kind::Default:
            flags |= kFlagApPasswordDefault;
            break;
        case TextChange::Kind::Set: {
            const auto& password = change.ap_password.value();
            if (auto valid = validate_password(password); !valid) {
                return std::unexpected(valid.error());
            }
            auto stored =
                store_text<kPasswordCapacity, PasswordError>(out, kChangeApPassword, password);
            if (!stored) return std::unexpected(stored.error());
            flags |= kFlagApPassword;
            break;
        }
    }

    if (change.wifi_mode) {
        out[kChangeMode] = std::uint8_t(*change.wifi_mode);
        flags |= kFlagMode;
    }

    // One flag covers SSID and password together, so a station change carries both: an absent
    // password goes out as an empty text, not as unchanged.
    if (change.station) {
        const auto& ssid = change.station->ssid;
        if (ssid.empty()) return std::unexpected(SsidError::empty());
        // The size counts bytes, not characters, so an SSID with accented UTF-8 letters reaches
        // the limit sooner.
        if (ssid.size() > kSsidCapacity) return std::unexpected(SsidError::too_long(ssid.size()));
        std::string_view password;  // absent: a network without a password
        if (change.station->password) password = *change.station->password;
        if (auto valid = validate_optional_password(password); !valid) {
            return std::unexpected(valid.error());
        }
        auto ssid_stored = store_text<kSsidCapacity, SsidError>(out, kChangeSsid, ssid);
        if (!ssid_stored) return std::unexpected(ssid_stored.error());
        auto password_stored =
            store_text<kPasswordCapacity, PasswordError>(out, kChangeStationPassword, password);
        if (!password_stored) return std::unexpected(password_stored.error());
        flags |= kFlagStation;
    }

    out[0] = flags;
    return out;
}

std::expected<NetworkSettings, RequestError> decode_network_settings(
    std::span<const std::uint8_t> record) {
    const RequestError invalid(ProtocolError::invalid_frame());
    // The offsets below are read without further checks, the last at kIp + 3, byte 202, so a short
    // record has to be turned away here. A longer one passes and its tail is ignored.
    if (record.size() < kNetworkRecordSize) return std::unexpected(invalid);
    // Both bytes are cast to enums further down. A new mode or state needs its limit raised here
    // too, or records that hold it are refused.
    if (record[kMode] >= 2 || record[kState] >= 5) return std::unexpected(invalid);
    auto word = bytes::le32_at(record, kCode);
    auto code = ShortCode::from_wire(word);
    if (!code) return std::unexpected(invalid);

    NetworkSettings s;
    // A name that cannot be read becomes empty, while an absent password or SSID stays absent;
    // without an SSID the station password is not read at all.
    s.name = read_text<kNameCapacity>(record, kName).value_or("");
    s.ap_password = read_text<kPasswordCapacity>(record, kApPassword);
    if (auto ssid = read_text<kSsidCapacity>(record, kSsid)) {
        s.station = StationSettings{std::move(*ssid),
                                    read_text<kPasswordCapacity>(record, kStationPassword)};
    }
    s.code = *code;
    s.name_is_default = record[kNameIsDefault] != 0;
    s.ap_password_is_default = record[kApPasswordIsDefault] != 0;
    s.wifi_mode = WifiMode(record[kMode]);
    s.station_state = StationState(record[kState]);
    // The address bytes count only in the joined state; in the others station_ip stays unset,
    // whatever the record holds there.
    if (s.station_state == StationState::Joined) {
        s.station_ip = Ipv4Address{record[kIp], record[kIp + 1], record[kIp + 2], record[kIp + 3]};
    }
    return s;
}

std::string station_status_text(const NetworkSettings& settings) {
    // Without a stored station the sentences still read well, as in "Joining the network". The
    // view points into settings, which outlives it.
    std::string_view network = settings.station ? std::string_view(settings.station->ssid)
                                                : std::string_view("the network");
    switch (settings.station_state) {
        case StationState::Off:
            return "Off";
        case StationState::AccessPoint:
            return "Running its access point";
        case StationState::Joining:
            return fmt::format("Joining {}", network);
        case StationState::Joined:
            // decode_network_settings sets the address whenever the state is Joined, so the
            // shorter text serves settings built in some other way.
            if (settings.station_ip) {
                return fmt::format("On {} at {}", network, ipv4_text(*settings.station_ip));
            }
            return fmt::format("On {}", network);
        case StationState::FellBack:
            return fmt::format("Couldn't join {}, so running its access point too", network);
    }
    return "";
}

}  // namespace korvane::client
