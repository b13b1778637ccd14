#pragma once
// The device's Wi-Fi settings: the record that GetNetworkSettings, SetNetworkSettings and
// ResetNetworkSettings answer with, the change a caller asks for (validated, then encoded into
// SetNetworkSettings' 193-byte argument), and the one-line text of the device's Wi-Fi state.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korvane/client/errors.hpp"
#include "korvane/client/wire.hpp"

namespace korvane::client {

enum class WifiMode : std::uint8_t { AccessPoint = 0, Station = 1 };

enum class StationState : std::uint8_t {
    Off = 0,
    AccessPoint = 1,
    Joining = 2,
    Joined = 3,
    FellBack = 4
};

std::string_view debug(WifiMode mode);       // "AccessPoint", "Station"
std::string_view debug(StationState state);  // "Off" ... "FellBack"

using Ipv4Address = std::array<std::uint8_t, 4>;
std::string ipv4_text(const Ipv4Address& address);  // "192.168.1.20"

inline constexpr std::size_t kNetworkRecordSize = 203;
inline constexpr std::size_t kNetworkChangeSize = 193;

struct StationSettings {
    std::string ssid;
    std::optional<std::string> password;
    bool operator==(const StationSettings&) const = default;
};

// The decoded settings record.
struct NetworkSettings {
    std::string name;  // empty when the field reads as absent
    std::optional<std::string> ap_password;
    std::optional<StationSettings> station;  // present when an SSID is configured
    ShortCode code;
    bool name_is_default = false;
    bool ap_password_is_default = false;
    WifiMode wifi_mode = WifiMode::AccessPoint;
    std::optional<Ipv4Address> station_ip;  // present only while Joined
    StationState station_state = StationState::Off;
    bool operator==(const NetworkSettings&) const = default;
};

// One text setting of a change: leave it, put it back to the device's default, or set it.
class TextChange {
  public:
    enum class Kind { Unchanged, Default, Set };
    static TextChange unchanged() { return TextChange(Kind::Unchanged, {}); }
    static TextChange to_default() { return TextChange(Kind::Default, {}); }
    static TextChange set(std::string value) { return TextChange(Kind::Set, std::move(value)); }
    TextChange() = default;
    Kind kind() const { return kind_; }
    const std::string& value() const { return value_; }

  private:
    TextChange(Kind k, std::string v) : kind_(k), value_(std::move(v)) {}
    Kind kind_ = Kind::Unchanged;
    std::string value_;
};

// What a caller wants changed; everything absent or unchanged is left as the device has it.
struct NetworkSettingsChange {
    TextChange name;
    TextChange ap_password;
    std::optional<WifiMode> wifi_mode;
    // The network to join; an absent password means a network without one.
    std::optional<StationSettings> station;
};

class NetworkSettingsError {
  public:
    NetworkSettingsError(NameError e) : value_(e) {}
    NetworkSettingsError(PasswordError e) : value_(e) {}
    NetworkSettingsError(SsidError e) : value_(e) {}
    NetworkSettingsError(RequestError e) : value_(std::move(e)) {}

    // Index of the variant: Name, Password, Ssid, System.
    enum class Kind { Name, Password, Ssid, System };
    Kind kind() const { return Kind(value_.index()); }
    const NameError& name() const { return std::get<0>(value_); }
    const PasswordError& password() const { return std::get<1>(value_); }
    const SsidError& ssid() const { return std::get<2>(value_); }
    const RequestError& system() const { return std::get<3>(value_); }

    std::string text() const;   // the held error's text
    std::string debug() const;  // "Name(TooLong(30))"

    bool operator==(const NetworkSettingsError&) const = default;

  private:
    std::variant<NameError, PasswordError, SsidError, RequestError> value_;
};

// The argument of SetNetworkSettings; fails (and nothing may be sent) on the first invalid field,
// tested in the order name, access-point password, SSID, station password.
std::expected<std::array<std::uint8_t, kNetworkChangeSize>, NetworkSettingsError>
encode_network_settings(const NetworkSettingsChange& change);

// The settings record (at least 203 bytes; more are ignored). InvalidFrame when it is too short,
// its mode or state is outside its table, or its code is not a code.
std::expected<NetworkSettings, RequestError> decode_network_settings(
    std::span<const std::uint8_t> record);

// "Off", "Running its access point", "Joining Garage", "On Garage at 192.168.1.20", ...
std::string station_status_text(const NetworkSettings& settings);

}  // namespace korvane::client

template <>
struct fmt::formatter<korvane::client::WifiMode> : fmt::formatter<std::string_view> {
    auto format(korvane::client::WifiMode m, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::client::debug(m), ctx);
    }
};

template <>
struct fmt::formatter<korvane::client::StationState> : fmt::formatter<std::string_view> {
    auto format(korvane::client::StationState s, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(korvane::client::debug(s), ctx);
    }
};

template <>
struct fmt::formatter<korvane::client::NetworkSettingsError> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::NetworkSettingsError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
