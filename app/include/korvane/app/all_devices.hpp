#pragma once
// The all-devices page: every plugged Korvane in one list, each with the firmware it runs and what
// an update on the page's channel would bring, and the update of all of them together.
//
// The entity lives on the GUI thread and is changed only there. A listing, each row's check and
// each device's update run as runtime tasks that own what they were given (a device's identity,
// the plan, a share of the HTTP client) and hand their results back through `Ui::post`; a result
// for a page that is gone is dropped. A row's check holds its device only between opening it and
// reading its versions; a device's update holds it for the whole plan, across its restarts.
//
// Rows are matched to results by index. Every path that lists the devices again waits until no
// check and no update runs, so an index that a task carries stays valid.
//
// What changes one row alone (a check's result while others still run, an update's progress, an
// update's outcome while others still run) is told to the row observers with that row's index
// (`observe_rows`). The page's other observers, the DeviceController and through it the whole
// window, hear only of what they show: a listing, the last check to end (the page is idle then),
// the updates started and the last to end (whether updates run), the channel. Each update
// reports its row's progress at most every kRowProgressInterval.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/app/device_texts.hpp"
#include "korvane/app/phases.hpp"
#include "korvane/app/settings.hpp"
#include "korvane/app/ui.hpp"
#include "korvane/client/usb_device.hpp"
#include "korvane/releases/manifest.hpp"
#include "korvane/releases/update_check.hpp"

namespace korvane::rt {
class Runtime;
class CancellationToken;
}  // namespace korvane::rt
namespace korvane::http {
class Client;
}

namespace korvane::app {

class Clock;

// The waits of opening a device and of following it through a restart.
inline constexpr Duration kAnswerTimeout = std::chrono::seconds(5);
inline constexpr Duration kRestartTimeout = std::chrono::seconds(30);
inline constexpr Duration kRestartPollInterval = std::chrono::milliseconds(250);
inline constexpr Duration kRestartSettleDelay = std::chrono::milliseconds(500);
// The shortest time between two fractions of a phase that an update reports for its row; the
// first and the last fraction of a phase are reported whenever they come.
inline constexpr Duration kRowProgressInterval = std::chrono::milliseconds(100);

inline constexpr std::string_view kDeviceDidNotRestart = "The device did not restart";
inline constexpr std::string_view kDeviceDidNotComeBack =
    "The device did not come back after restarting";

namespace row {
// The states a row shares with the Device page's phases.
using phase::Available;
using phase::Checking;
using phase::Failed;
using phase::Unavailable;
using phase::Updated;
using phase::UpToDate;

struct Updating {
    std::string to;          // the version of the step being installed
    FirmwarePhase phase;     // Downloading, Writing or Finalizing
    std::uint64_t step = 1;  // 1-based
    std::uint64_t total = 1;
    bool operator==(const Updating&) const = default;
};
struct Restarting {
    std::string into;  // the version just written
    bool operator==(const Restarting&) const = default;
};
}  // namespace row

// In this order: Checking 0 ... Failed 7.
using DeviceRowStatus = std::variant<row::Checking, row::UpToDate, row::Available, row::Unavailable,
                                     row::Updating, row::Restarting, row::Updated, row::Failed>;

struct DeviceRow {
    client::UsbDevice device;             // as the listing gave it (or the update last opened it)
    std::optional<std::string> firmware;  // the running version, once the check has read it
    DeviceRowStatus status;
};

struct AllDevicesContext {
    rt::Runtime* runtime = nullptr;
    std::shared_ptr<Ui> ui;
    std::shared_ptr<usb::Backend> usb;  // the one USB layer every device opens through
    std::shared_ptr<const http::Client> client;
    std::string releases_base_url;
    Channel channel = Channel::Stable;
    // The digest of the bootloader image this build offers, which opening a device compares.
    std::optional<std::array<std::uint8_t, 32>> bootloader;
    std::shared_ptr<Clock> clock;  // none: the system's
};

class AllDevices : public ListObservable, public std::enable_shared_from_this<AllDevices> {
  public:
    // No rows, nothing running. The caller starts the first listing.
    static std::shared_ptr<AllDevices> create(AllDevicesContext context);
    ~AllDevices() override;

    // --- What the view and the DeviceController read
    // ---------------------------------------------------
    const std::vector<DeviceRow>& rows() const { return rows_; }
    // The last listing's failure, shown instead of the rows.
    const std::optional<std::string>& list_error() const { return list_error_; }
    // Device updates whose outcome has not been applied yet.
    std::size_t running_updates() const { return running_updates_; }
    bool refreshing() const { return refreshing_; }
    bool refresh_pending() const { return refresh_pending_; }
    Channel channel() const { return channel_; }
    bool any_checking() const;
    // No update, no listing and no check runs: the page may be left.
    bool idle() const;

    // --- Operations (GUI thread) ----------------------------------------------------------------
    // Lists the devices again; every row is checked once the listing is applied. The listing
    // waits first until the devices the Device page let go are free (`after`: each token is
    // cancelled once its let-go has ended), so that their rows' checks can open them.
    void refresh();
    void refresh(std::vector<rt::CancellationToken> after);
    // The DeviceController's listing after a hot-plug change. While updates run it lists
    // nothing again, but a row whose device is gone while its step downloads ends at once with
    // "The device was unplugged", as on the Device page.
    void on_devices_changed(const std::vector<client::UsbDevice>& devices);
    // Refused while updates run; otherwise the rows are listed and checked again on it, at once
    // or, while a listing or a check runs, when the last one ends.
    void set_channel(Channel channel);
    // The same rule, on the same channel.
    void check_again();
    // Updates every row that offers an update, all at once. Refused while updates, a listing or
    // a check run.
    void update_all();

  private:
    struct Tasks;
    explicit AllDevices(AllDevicesContext context);

    std::weak_ptr<AllDevices> weak() { return weak_from_this(); }
    void start_check(std::size_t index);
    void refresh_if_pending();
    void stop_unplugged_downloads(const std::vector<client::UsbDevice>& devices);

    std::unique_ptr<Tasks> tasks_;
    std::vector<DeviceRow> rows_;
    std::optional<std::string> list_error_;
    std::size_t running_updates_ = 0;
    bool refreshing_ = false;
    bool refresh_pending_ = false;
    Channel channel_ = Channel::Stable;
};

}  // namespace korvane::app
