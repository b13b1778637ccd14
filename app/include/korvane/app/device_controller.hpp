#pragma once
// The Device page's controller: it opens the chosen Korvane and reads what it runs, checks its
// firmware on the chosen channel, installs a plan step by step across the device's restarts,
// retries after a failure, identifies the device, and lends its link to the Wi-Fi section and to
// the bootloader update. It also hands the device chooser's "All devices" row to the all-devices
// page, which it creates while that row is chosen.
//
// It lives on the GUI thread and is changed only there. Work that waits runs as runtime tasks
// that own what they were given and hand their results (and their progress) back through
// `Ui::post`; a result for a DeviceController that is gone is dropped. The device link has one
// holder at a time: the page's state while a device is connected, or the job that took it out; a
// firmware update is one task that holds it from the click to the end of the plan. Letting a device
// go waits for its link to be shut down before the device is opened again. Time limits run inside
// the tasks, on the clock they are given. The page's state is one type with one alternative per
// situation (device_controller_state.hpp, docs/app.md): what the page shows is read off it, and a
// combination the page may not be in cannot be written down.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/app/config.hpp"
#include "korvane/app/device_list.hpp"
#include "korvane/app/device_texts.hpp"
#include "korvane/app/hardware.hpp"
#include "korvane/app/network_section_controller.hpp"
#include "korvane/app/phases.hpp"
#include "korvane/app/settings.hpp"
#include "korvane/app/ui.hpp"
#include "korvane/client/bootloader_image.hpp"
#include "korvane/client/identity.hpp"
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
namespace korvane::client {
class Transport;
}

namespace korvane::app {

class AllDevices;
class Clock;
struct DeviceRequestJobs;
struct BetweenSteps;

// The waits of the Device page; they run on the clock of its tasks.
inline constexpr Duration kReopenRetryDelay = std::chrono::seconds(15);
// A device that enumerates but never answers must not leave the page waiting for ever: the open,
// a device request (Identify, a Wi-Fi request) and the bootloader update's question for the
// board's MAC address each end after this long with "The device did not answer".
inline constexpr Duration kOpenTimeout = std::chrono::seconds(10);
inline constexpr Duration kRequestTimeout = std::chrono::seconds(10);

inline constexpr std::string_view kNoKorvaneFound =
    "No Korvane found. Check the USB cable and try again.";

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

struct DeviceControllerContext {
    rt::Runtime* runtime = nullptr;
    std::shared_ptr<Ui> ui;
    std::string releases_base_url;
    Hardware hardware;
    std::shared_ptr<const http::Client> client;
    std::shared_ptr<DeviceList> devices;
    Channel channel = Channel::Stable;
    // The bootloader image offered to devices; none: the one this build carries, if any.
    std::optional<bootloader::BootloaderImage> bootloader_image;
    // The clock of the waits of both device pages; none: the system's.
    std::shared_ptr<Clock> clock;
    // What Identify and the Wi-Fi requests send; none: the device's own requests.
    std::shared_ptr<const DeviceRequestJobs> request_jobs;
};

class DeviceController : public Observable, public std::enable_shared_from_this<DeviceController> {
  public:
    static std::shared_ptr<DeviceController> create(DeviceControllerContext context);
    ~DeviceController() override;

    // --- What the views read -----------------------------------------------------------------
    const std::vector<client::UsbDevice>& devices() const;
    DeviceState device_state() const;
    const ConnectedDevice* connected_device() const;
    FirmwarePhase phase() const;
    // The step a firmware update installs, or the one written last between two steps.
    std::optional<PendingUpdate> pending_update() const;
    const std::optional<client::DeviceAddress>& chosen_address() const { return chosen_address_; }
    Channel channel() const { return channel_; }
    // The DeviceController holds the link, free for a request.
    bool has_connection() const;
    // Identify or a Wi-Fi request holds the link.
    bool request_in_flight() const;
    // Identify, the Wi-Fi requests and the bootloader update may start: a device is connected,
    // its link is free and no plan waits for its next step. The page's controls ask the same.
    bool requests_allowed() const;
    // A device the page let go is still being let go (its link being shut down).
    bool letting_go() const;
    // After a failed bootloader update, the board that may still be in boot mode: kept only
    // while the page shows that failure.
    std::optional<client::MacAddress> boot_mode_mac() const;
    std::shared_ptr<AllDevices> all_devices() const;
    const NetworkSectionController& network() const { return network_; }
    NetworkSectionController& network() { return network_; }

    // The firmware phase is busy, or the all-devices page runs updates.
    bool update_running() const;
    // The device chooser may be used.
    bool device_choice_enabled() const;

    // --- Operations (GUI thread; each does nothing where its guards refuse) -------------------
    // A row of the chooser: the devices in order, then one row for all devices.
    void connect_device(std::size_t row);
    // With a plan pending, the update goes on once the chosen device is open again.
    void open_chosen_device(bool report_not_found);
    // Also while a request runs: the request is stopped and its answer dropped.
    void disconnect_device();
    // Restart Now: restarts the device and opens it again once it is back.
    void restart_and_reopen();
    void retry_after_failure();
    void identify_device();

    void check_for_updates();
    // Installs the plan, its first release as step `index + 1`, and follows it through the
    // device's restarts to its end; the steps after the first come from the check after each
    // restart.
    void start_firmware_update(std::vector<releases::Release> plan, std::size_t index);
    void start_bootloader_update(client::MacAddress mac);

    // The channel the settings now hold: a new check, or the all-devices page's. Refused (false)
    // while an update runs.
    bool change_channel(Channel channel);

  private:
    struct Jobs;
    struct PageState;
    // What the jobs bring back (device_controller_jobs.hpp).
    struct OpenEnded;
    struct CheckEnded;
    struct UpdateOrigin;
    struct StatusReport;
    struct UpdateEnded;
    struct BootloaderEnded;
    explicit DeviceController(DeviceControllerContext context);

    std::weak_ptr<DeviceController> weak() { return weak_from_this(); }
    // The id of the job the state holds; 0 while none.
    std::uint64_t current_job() const;
    // Every job's end: a job the page let go ends its let-go (its link, if it still brings one, is
    // shut down) and false is returned; the current job's arrivals end, its link stays in `link`
    // for the caller to place, and true is returned.
    bool end_job(std::uint64_t job, std::optional<client::Transport>& link);
    // Letting the device go: whatever holds its link lets it go (a job is stopped, the page's link
    // shut down), and the page goes on as `next`. Refused (false) while a job may be writing.
    bool let_go(PageState next);

    // Hot-plug and the device list.
    void on_device_removed(std::uint64_t device_id);
    void on_device_arrived(const client::UsbDevice& device);
    void on_devices_listed();
    void choose_all_devices();
    // Another device was chosen, or Disconnect between two steps: the rest of a pending plan is
    // not installed (logged).
    void log_unfinished_plan() const;
    std::size_t all_devices_updates() const;
    bool all_devices_idle() const;

    // The open, and what an open brings (also at the end of a restart and a bootloader update).
    void start_open(bool report_not_found, bool exact);
    void on_open_ended(std::uint64_t job, OpenEnded opened);
    void apply_opened(OpenEnded opened, std::optional<client::Transport> link);
    void retry_ordinary();

    // The firmware check and the update task.
    void on_check_ended(std::uint64_t check, CheckEnded result);
    void start_update(UpdateOrigin origin);
    // Where a job stands (an update, Restart Now, a bootloader update): the one place its reports
    // change the page.
    void on_status(std::uint64_t job, StatusReport report);
    // Between two steps, the page decides whether the update goes on: nothing of the next step
    // reaches the device before.
    void on_between_steps(std::uint64_t job, BetweenSteps asked);
    void on_update_ended(std::uint64_t job, UpdateEnded ended);

    // The device requests (Identify, Wi-Fi), each bounded by kRequestTimeout.
    template <typename Done>
    bool run_device_request(std::optional<NetworkRequest> request, Done done);
    bool send_network_request(NetworkRequest request);

    // The bootloader update.
    void start_bootloader(client::MacAddress mac);
    void on_bootloader_ended(std::uint64_t job, client::MacAddress mac, BootloaderEnded ended);
    void retry_bootloader_from_boot_mode();
    void on_boot_port_found(std::uint64_t lookup, bool found);

    std::shared_ptr<Ui> ui_;
    std::string releases_base_url_;
    std::unique_ptr<Jobs> jobs_;  // the runtime side: the let-goes, the clock, the client
    std::shared_ptr<DeviceList> devices_;
    Channel channel_;
    std::unique_ptr<PageState> state_;
    std::optional<client::DeviceAddress> chosen_address_;
    NetworkSectionController network_;
};

}  // namespace korvane::app
