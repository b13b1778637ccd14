#pragma once
// The main window's composition root: what the pages share and the settings they change. It
// builds the shared HTTP client, holds the user's settings (loaded once, at start, by the
// program), creates the J2534 driver page's entity, the list of plugged devices with its hot-plug
// watch, and the Device page's controller; it changes the update channel and the usage-data
// switch, and keeps the window open while an update runs.
//
// The window owns the root; pages hold it, and what it owns, weakly. GUI thread only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/app/config.hpp"
#include "korvane/app/hardware.hpp"
#include "korvane/app/settings.hpp"
#include "korvane/app/ui.hpp"
#include "korvane/client/bootloader_image.hpp"

namespace korvane::rt {
class Runtime;
}
namespace korvane::http {
class Client;
}

namespace korvane::app {

class Clock;
class DeviceList;
struct SettingsSaves;
struct DeviceRequestJobs;
class Driver;
class DeviceController;

// The shared HTTP client: connect, each read (a response head or a body chunk), and the pace
// below which a transfer fails as too slow: fewer than 1 KiB a second for 30 s.
inline constexpr Duration kHttpConnectTimeout = std::chrono::seconds(15);
inline constexpr Duration kHttpReadTimeout = std::chrono::seconds(30);
inline constexpr std::uint64_t kHttpLowSpeedBytesPerSecond = 1024;
inline constexpr Duration kHttpLowSpeedTime = std::chrono::seconds(30);

struct RootContext {
    rt::Runtime* runtime = nullptr;
    std::shared_ptr<Ui> ui;
    Config config;
    Hardware hardware;
    Settings settings;  // as the program loaded them
    // The bootloader image offered to devices; none: the one this build carries, if any.
    std::optional<bootloader::BootloaderImage> bootloader_image;
    // The clock of the device pages' waits; none: the system's.
    std::shared_ptr<Clock> clock;
    // What the Device page's requests send; none: the device's own requests.
    std::shared_ptr<const DeviceRequestJobs> request_jobs;
    // How long a transfer may stay below kHttpLowSpeedBytesPerSecond; none: kHttpLowSpeedTime.
    std::optional<Duration> low_speed_time;
};

class Root : public Observable, public std::enable_shared_from_this<Root> {
  public:
    // Fails only when the HTTP client cannot be built: "failed to set up the HTTP client".
    static std::expected<std::shared_ptr<Root>, std::string> create(RootContext context);
    ~Root() override;

    const Config& config() const { return config_; }
    const Settings& settings() const { return settings_; }
    const std::shared_ptr<const http::Client>& client() const { return client_; }
    const std::shared_ptr<Driver>& driver() const { return driver_; }
    const std::shared_ptr<DeviceList>& devices() const { return devices_; }
    const std::shared_ptr<DeviceController>& device_controller() const { return controller_; }

    // A firmware update runs on the Device page or on the all-devices page.
    bool update_running() const;

    // The Settings page's choices: in force at once, and saved; a failed save is notified and
    // the new value stays in force. The channel cannot change while an update runs. A save runs
    // as a task, off the GUI thread: it finds the settings lock free at once, or waits for it (up
    // to kSettingsLockWait); what changes meanwhile is saved after it, in order. A root released
    // while a save runs leaves the rest to one last save on the runtime's blocking pool, which
    // logs what it could not save.
    void set_channel(Channel channel);
    void set_usage_data(bool on);
    // A save runs (or waits for the lock).
    bool saving() const { return waiting_.has_value(); }
    // False (after a warning prompt that is not awaited) while an update runs.
    bool confirm_close();

  private:
    explicit Root(RootContext context);

    // Saves one field of the record in force, or queues it behind the save that waits.
    void save(SettingsField field);
    void on_saved(SettingsField field, std::optional<std::string> error);

    std::shared_ptr<Ui> ui_;
    Config config_;
    Settings settings_;
    std::shared_ptr<const http::Client> client_;
    std::shared_ptr<Driver> driver_;
    std::shared_ptr<DeviceList> devices_;
    std::shared_ptr<DeviceController> controller_;
    Subscription controller_subscription_;
    rt::Runtime* runtime_ = nullptr;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<SettingsSaves> saves_;
    // The field whose save runs, and those asked for meanwhile, in order.
    std::optional<SettingsField> waiting_;
    std::vector<SettingsField> queued_;
};

}  // namespace korvane::app
