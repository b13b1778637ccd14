#pragma once
// The Device page's controller: it follows USB hot-plug events, keeps the list of plugged
// Korvanes, opens the chosen one and reads what it runs, checks its firmware on the chosen
// channel, installs a plan step by step across the device's restarts, replaces its bootloader,
// reads and writes its Wi-Fi settings, and keeps the window open while an update runs. It also
// owns the shared HTTP client, the J2534 driver page's entity and the user's settings.
//
// It lives on the GUI thread and is changed only there. Work that waits runs as runtime tasks
// that own what they were given (the device link, copies of what they need) and hand their
// results back through `Ui::post`; a result for an Updater that is gone is dropped. The device
// link has one owner at a time: the Updater, or the job that took it out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvane/app/config.hpp"
#include "korvane/app/hardware.hpp"
#include "korvane/app/phases.hpp"
#include "korvane/app/settings.hpp"
#include "korvane/app/ui.hpp"
#include "korvane/client/bootloader_image.hpp"
#include "korvane/client/identity.hpp"
#include "korvane/client/network_settings.hpp"
#include "korvane/client/usb_device.hpp"
#include "korvane/client/wire.hpp"
#include "korvane/releases/manifest.hpp"
#include "korvane/releases/records.hpp"

namespace korvane::rt {
class Runtime;
}
namespace korvane::http {
class Client;
}

namespace korvane::app {

class Driver;
class AllDevices;
class Clock;

// The waits of the Device page. The GUI-thread ones run on `Ui` timers.
inline constexpr Duration kArrivalDelay = std::chrono::milliseconds(500);
inline constexpr Duration kReopenRetryDelay = std::chrono::seconds(15);
// A device that enumerates but never answers must not leave the page connecting for ever.
inline constexpr Duration kOpenTimeout = std::chrono::seconds(10);
// The shared HTTP client: connect, and each read (a response head or a body chunk).
inline constexpr Duration kHttpConnectTimeout = std::chrono::seconds(15);
inline constexpr Duration kHttpReadTimeout = std::chrono::seconds(30);

inline constexpr std::string_view kNoKorvaneFound =
    "No Korvane found. Check the USB cable and try again.";
inline constexpr std::string_view kDeviceDidNotAnswer = "The device did not answer";

struct ConnectedDevice {
    releases::DeviceFirmware firmware;
    client::UsbDevice usb;
    // Present when the device starts through another bootloader than the built-in one.
    std::optional<client::MacAddress> bootloader_offer;
};

struct DeviceState {
    struct NotConnected {
        std::optional<std::string> message;  // shown on the page
        bool operator==(const NotConnected&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Connected {
        ConnectedDevice device;
    };
    struct Restarting {
        bool operator==(const Restarting&) const = default;
    };
    std::variant<NotConnected, Connecting, Connected, Restarting> value;

    bool not_connected() const { return value.index() == 0; }
    bool connecting() const { return value.index() == 1; }
    bool connected() const { return value.index() == 2; }
    bool restarting() const { return value.index() == 3; }
    // The NotConnected message; none in any other state.
    std::optional<std::string> message() const;
    const ConnectedDevice* device() const;
};

// The Wi-Fi section's state. The form's texts live here, so that Save reads what the user typed;
// the section's widgets write them as the user types and take them back when `revision` moves.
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

struct UpdaterContext {
    rt::Runtime* runtime = nullptr;
    std::shared_ptr<Ui> ui;
    Config config;
    Hardware hardware;
    // The bootloader image offered to devices; none: the one this build carries, if any.
    std::optional<bootloader::BootloaderImage> bootloader_image;
    // The clock of the all-devices page's waits; none: the system's.
    std::shared_ptr<Clock> clock;
};

class Updater : public Observable, public std::enable_shared_from_this<Updater> {
  public:
    // Starts the hot-plug watch, builds the shared HTTP client, creates the driver page's entity,
    // loads the settings and lists the devices. Fails only when the HTTP client cannot be built:
    // "failed to set up the HTTP client".
    static std::expected<std::shared_ptr<Updater>, std::string> create(UpdaterContext context);
    ~Updater() override;

    // --- What the views read -----------------------------------------------------------------
    const std::vector<client::UsbDevice>& devices() const { return devices_; }
    const Settings& settings() const { return settings_; }
    const DeviceState& device_state() const { return device_state_; }
    const ConnectedDevice* connected_device() const { return device_state_.device(); }
    const FirmwarePhase& phase() const { return phase_; }
    const std::optional<PendingUpdate>& pending_update() const { return pending_update_; }
    const std::optional<client::DeviceAddress>& chosen_address() const { return chosen_address_; }
    bool request_in_flight() const { return request_in_flight_; }
    bool has_connection() const;
    const NetworkSection& network_section() const { return network_; }
    const std::optional<client::MacAddress>& boot_mode_mac() const { return boot_mode_mac_; }
    const Config& config() const { return config_; }
    const http::Client& client() const;
    std::shared_ptr<Driver> driver() const { return driver_; }
    std::shared_ptr<AllDevices> all_devices() const { return all_devices_; }

    // The firmware phase is busy, or the all-devices page runs updates.
    bool update_running() const;
    // The device chooser may be used.
    bool device_choice_enabled() const;

    // --- Operations (GUI thread; each does nothing where its guards refuse) -------------------
    void refresh_devices();
    // A row of the chooser: the devices in order, then one row for all devices.
    void connect_device(std::size_t row);
    void open_chosen_device(bool report_not_found);
    void disconnect_device();
    void restart_and_reopen();
    void retry_after_failure();
    void identify_device();

    void check_for_updates();
    // Installs plan[0]; the rest of the plan comes back from the check after the restart.
    void start_firmware_update(std::vector<releases::Release> plan, std::size_t index);
    void start_bootloader_update(client::MacAddress mac);

    void read_network_settings();
    void save_network_settings();
    void reset_network_settings();
    void choose_wifi_mode(client::WifiMode mode);
    void set_network_input(NetworkInput input, std::string text);

    void set_channel(Channel channel);
    void set_usage_data(bool on);
    // False (after a warning prompt that is not awaited) while an update runs.
    bool confirm_close();

  private:
    // What runs on the runtime: the runtime, the backends, the shared client, the link, the
    // tasks; and the results that come back from it.
    struct Links;
    struct OpenResult;
    struct CheckResult;
    struct WriteResult;
    struct RequestResult;
    struct NetworkRequest;
    explicit Updater(UpdaterContext context);

    std::weak_ptr<Updater> weak() { return weak_from_this(); }
    void set_phase(FirmwarePhase phase);
    void start_watch();
    void on_hotplug_removed(std::uint64_t device_id);
    void on_device_arrived(const client::UsbDevice& device);
    void apply_device_list(std::vector<client::UsbDevice> devices);
    void choose_all_devices();
    std::size_t all_devices_updates() const;
    bool all_devices_idle() const;
    void on_device_opened(std::uint64_t attempt, OpenResult result, bool report_not_found);
    void on_open_timed_out(std::uint64_t attempt);
    void verify_update(const ConnectedDevice& device);
    void retry_ordinary();
    void on_check_result(std::uint64_t check, CheckResult result);
    void on_firmware_phase(FirmwarePhase phase);
    void on_firmware_update_finished(WriteResult result);
    void start_bootloader(client::MacAddress mac);
    void retry_bootloader_from_boot_mode();
    void on_boot_port_found(client::MacAddress mac, std::uint64_t generation, bool found);
    void on_bootloader_step(std::uint64_t generation, BootloaderStep step);
    void on_bootloader_update_finished(std::uint64_t generation, client::MacAddress mac,
                                       std::optional<std::string> error);
    void run_network_request(NetworkRequest request);
    void on_identify_result(RequestResult result);
    void on_network_settings(RequestResult result, bool changed,
                             std::optional<client::DeviceAddress> owner);
    void take_link_back(RequestResult& result);

    Config config_;
    std::shared_ptr<Ui> ui_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<Links> links_;
    std::vector<client::UsbDevice> devices_;
    Settings settings_;
    std::optional<PendingUpdate> pending_update_;
    NetworkSection network_;
    DeviceState device_state_;
    FirmwarePhase phase_;
    std::optional<client::DeviceAddress> chosen_address_;
    std::shared_ptr<Driver> driver_;
    std::shared_ptr<AllDevices> all_devices_;
    Subscription all_devices_subscription_;
    std::optional<client::MacAddress> boot_mode_mac_;
    bool request_in_flight_ = false;

    // Results are matched to the attempt that asked for them.
    std::uint64_t open_counter_ = 0;
    std::uint64_t open_attempt_ = 0;      // the open job in flight (0: none)
    std::uint64_t check_generation_ = 0;  // the check whose result may apply
    std::uint64_t restart_generation_ = 0;
    std::uint64_t bootloader_generation_ = 0;
};

}  // namespace korvane::app
