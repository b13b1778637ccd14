#pragma once
// One simulated board: what it is (descriptors, serial number, MAC), what it runs (firmware
// version, request layouts, boot images, network settings, an update in progress), the faults a
// test put on it, and what the simulator saw it do. The board outlives its appearances on the
// bus: each time it is plugged in (or comes back after a restart) it gets a new device id.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire.hpp"

namespace korvane::sim {

// System requests of the device, by key (service + 256 × command).
namespace key {
inline constexpr std::uint16_t Echo = 0x0100;
inline constexpr std::uint16_t GetVersions = 0x0300;
inline constexpr std::uint16_t NoResponse = 0x0600;
inline constexpr std::uint16_t RestartIntoBoot = 0x0800;
inline constexpr std::uint16_t Restart = 0x0900;
inline constexpr std::uint16_t PrepareUpdate = 0x0A00;
inline constexpr std::uint16_t WriteUpdateBlock = 0x0B00;
inline constexpr std::uint16_t FinaliseUpdate = 0x0C00;
inline constexpr std::uint16_t GetSystemInfo = 0x1200;
inline constexpr std::uint16_t GetEndpoints = 0x1800;
inline constexpr std::uint16_t GetBootImages = 0x1900;
inline constexpr std::uint16_t GetNetworkSettings = 0x1B00;
inline constexpr std::uint16_t SetNetworkSettings = 0x1C00;
inline constexpr std::uint16_t ResetNetworkSettings = 0x1D00;
inline constexpr std::uint16_t Identify = 0x1E00;
}  // namespace key

// The request's name for logs and the control protocol ("GetVersions"), or its key in hex.
std::string request_name(std::uint16_t key);
std::optional<std::uint16_t> request_key(std::string_view name);  // a name or a number text

enum class WifiMode : std::uint8_t { AccessPoint = 0, Station = 1 };
enum class StationState : std::uint8_t {
    Off = 0,
    AccessPoint = 1,
    Joining = 2,
    Joined = 3,
    FellBack = 4
};

struct Network {
    std::string code;  // four characters of the short-code alphabet
    std::string name;
    bool name_is_default = true;
    std::string ap_password;
    bool ap_password_is_default = true;
    WifiMode mode = WifiMode::AccessPoint;
    std::string ssid;  // empty: no network to join
    std::string station_password;
    StationState state = StationState::AccessPoint;
    std::array<std::uint8_t, 4> ip{};
};

struct Update {
    bool prepared = false;
    std::uint32_t crc = 0;
    Bytes hmac;
    std::uint32_t length = 0;
    std::uint8_t mode = 0;
    Bytes received;
};

// A fault on the requests a board receives.
struct Rule {
    enum class Action : std::uint8_t {
        Silence,
        Status,
        Overload,
        Short,
        Unplug,
        Inner,
        Delay,
        Hold
    };
    std::optional<std::uint16_t> key;  // none: every request
    Action action = Action::Silence;
    std::uint8_t status = 0;  // Status
    std::size_t length = 0;   // Short: body bytes kept; Inner: inner frames sent first
    std::uint32_t ms = 0;     // Delay
    int times = -1;           // uses left; -1 for ever
};

struct Faults {
    std::vector<Rule> rules;
    bool hold_out = false;     // OUT transfers are never taken
    bool deaf_cancel = false;  // usb.cancel leaves transfers pending (breaks the bus protocol)
    std::size_t babble = 0;    // bytes of noise still to send whenever the host reads
};

struct Board {
    std::string name;
    bool inert = false;  // descriptors only; it takes transfers and never answers

    // What USB shows.
    Mac mac{};
    std::optional<std::string> serial;  // none: no serial number string
    std::uint16_t vendor = 0x303A;
    std::uint16_t product = 0x834E;
    std::uint16_t bcd_device = 0x0200;
    std::optional<std::string> manufacturer = std::string("Korvane");
    std::optional<std::string> product_name = std::string("Korvane");
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports{1};
    std::uint8_t address = 0;  // 0: a new one at every plug
    Bytes config;              // whole configuration descriptor sets, concatenated

    // What it runs.
    Version version{1, 4, 2};
    std::optional<Version> next_version;  // what an update without an app descriptor installs
    std::optional<Version> pending;       // installed by an update, runs from the next start
    std::uint16_t protocol = 3;
    Bytes versions_extra{0, 0, 0, 0};
    std::map<std::uint16_t, std::uint32_t> layouts;
    Digest boot_digest{};
    Digest app_digest{};
    std::uint8_t window = 4;  // WriteUpdateBlock requests in flight, as PrepareUpdate answers
    Network network;
    Network network_defaults;
    StationState join_result = StationState::Joined;
    std::array<std::uint8_t, 4> join_ip{192, 168, 1, 20};
    Update update;
    std::uint32_t leave_ms = 20;    // from the reply to Restart until it leaves the bus
    std::uint32_t reboot_ms = 200;  // from leaving the bus until it is back
    // Bytes a second that its OUT endpoint takes, as a link of that speed would carry them (each
    // transfer is taken once it has crossed, after the ones before it); 0: each at once.
    std::uint32_t out_rate = 0;

    Faults faults;
    std::deque<Bytes> stale;  // input waiting for the host at the next open
    // Replies a `hold` fault keeps back, each with the appearance that owes it: sent when the
    // faults are cleared, if the board is still on the bus in that appearance.
    struct Held {
        std::uint64_t device;
        std::function<void()> reply;
    };
    std::vector<Held> held;

    // Where it is.
    bool plugged = false;
    std::uint64_t device = 0;  // id of the current appearance, 0 when not plugged
    bool boot_mode = false;

    // What the simulator saw.
    struct Seen {
        std::uint64_t seq;
        std::string what;  // "request", "plugged", "unplugged", "stale-read", ...
        std::string detail;
    };
    std::vector<Seen> log;
    std::vector<std::size_t> out_transfers;  // lengths of the OUT transfers, 0 for a ZLP
    std::vector<std::uint8_t> identified;    // Identify arguments
    std::uint32_t restarts = 0;
    std::uint32_t updates = 0;  // updates finalised
};

// The defaults of a Korvane board for its MAC: serial number, code, network settings, layouts.
void make_korvane(Board& board);

}  // namespace korvane::sim
