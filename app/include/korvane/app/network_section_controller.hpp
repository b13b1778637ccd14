#pragma once
// The Device page's Wi-Fi section: the device's settings as last read, the form the user edits,
// the rules of what Save sends, and the answers of the device. It sends nothing itself: its
// requests go over the device link through the page's controller, which hands the answers back.
//
// The form's texts live here, so that Save reads what the user typed; the section's widgets
// write them as the user types and take them back when `revision` moves. GUI thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/client/identity.hpp"
#include "korvane/client/network_settings.hpp"

namespace korvane::app {

struct NetworkInputs {
    std::string name;
    std::string ap_password;
    std::string ssid;
    std::string station_password;
    bool operator==(const NetworkInputs&) const = default;
};
enum class NetworkInput { Name, AccessPointPassword, Ssid, StationPassword };

struct NetworkSection {
    std::optional<client::NetworkSettings> device_settings;  // the last settings received
    std::optional<std::string> notice;                       // an error line
    std::optional<client::DeviceAddress> owner;              // the device the section is for
    std::uint64_t revision = 0;  // moves on every received settings record
    std::optional<NetworkInputs> inputs;
    bool saved = false;  // a Set or Reset succeeded since the read on connect
    std::optional<client::WifiMode> chosen_mode;
};

inline constexpr std::string_view kNothingToSave = "Nothing to save: nothing was changed.";

struct NetworkRequest {
    enum class Kind { Get, Set, Reset };
    Kind kind = Kind::Get;
    client::NetworkSettingsChange change;  // Set
};

class NetworkSectionController {
  public:
    // What the section needs of the page's controller.
    struct Port {
        // The device the page shows; each request makes the section that device's.
        std::function<std::optional<client::DeviceAddress>()> device;
        // Sends the request when the link is free for one; false when it is refused.
        std::function<bool(NetworkRequest)> send;
        std::function<void()> changed;
    };

    explicit NetworkSectionController(Port port) : port_(std::move(port)) {}

    const NetworkSection& state() const { return state_; }

    // The read when a device has connected: nothing is saved yet.
    void read_on_connect();
    void read();
    void reset();
    // Sends what the form changes, or says that there is nothing to save.
    void save();
    void choose_mode(client::WifiMode mode);
    void set_input(NetworkInput input, std::string text);

    // The answer of a request sent while the section belonged to `owner`.
    void on_answer(const std::optional<client::DeviceAddress>& owner, bool changes,
                   std::expected<client::NetworkSettings, std::string> answer);

  private:
    void send(NetworkRequest request);

    Port port_;
    NetworkSection state_;
};

}  // namespace korvane::app
