#pragma once
// The DeviceController's runtime side: what its jobs run on, the let-goes under way, and the
// results they bring back.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "clock.hpp"
#include "device_access.hpp"
#include "device_letting_go.hpp"
#include "device_requests.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/reflash.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/update.hpp"
#include "update_task.hpp"

namespace korvane::app {

// What an open brings the Device page: the open device, the devices to choose from (two or more
// and none chosen), or why none was opened.
using OpenEnd = std::variant<NotOpened, client::OpenedDevice, client::Choose>;

// The device the page now shows as connected, logged as such: after an open, or back after a
// step's restart.
ConnectedDevice device_connected(const client::UsbDevice& device,
                                 const releases::DeviceFirmware& firmware,
                                 const std::optional<client::MacAddress>& bootloader_mac);

// An open's result as the page takes it: a device not found says so when `report_not_found`.
OpenEnd open_end(OpenResult result, bool report_not_found);
OpenedAgain opened_again(OpenResult result, bool report_not_found);

// The chosen device's hot-plug arrivals, handed from the GUI thread to the task that waits for
// the device to restart. Each wait has arrivals of its own: it opens them before it asks for the
// restart and closes them once it ended, so that nothing that came before or after it (an
// arrival of an earlier restart, or one that came while the device was being opened) ends it.
class RestartArrivals {
  public:
    // From now on, until the next `follow` or `close`, arrivals go to the receiver returned.
    rt::Receiver<client::UsbDevice> follow() {
        auto [sender, receiver] = rt::unbounded_channel<client::UsbDevice>();
        std::lock_guard lock(mutex_);
        sender_ = std::move(sender);
        return std::move(receiver);
    }
    void close() {
        std::lock_guard lock(mutex_);
        sender_.reset();
    }
    // GUI thread: an arrival of the chosen device; dropped while no wait follows them.
    void arrived(const client::UsbDevice& device) {
        std::lock_guard lock(mutex_);
        if (sender_) sender_->send_now(device);
    }

  private:
    std::mutex mutex_;
    std::optional<rt::Sender<client::UsbDevice>> sender_;
};

// After a restart request on the link: waits for the device that `identity` names to come back,
// through its hot-plug arrivals (which the device list reports once they settled) and one more
// attempt kReopenRetryDelay after the request, and opens it again. The first attempt's outcome
// ends the wait: a device not found there says so only for the retry. Reports Reopening before
// the attempt.
rt::Async<OpenedAgain> restart_and_wait(DeviceAccess access, client::DeviceAddress identity,
                                        client::Transport link,
                                        std::shared_ptr<RestartArrivals> arrivals,
                                        Progress<UpdateStatus> progress,
                                        rt::CancellationToken stop);

struct DeviceController::Jobs {
    Jobs(rt::Runtime& rt, Hardware hw, std::shared_ptr<const http::Client> c,
         std::shared_ptr<Clock> clk)
        : runtime(rt),
          hardware(std::move(hw)),
          client(std::move(c)),
          clock(std::move(clk)),
          letting_go(rt, clock) {}

    rt::Runtime& runtime;
    Hardware hardware;
    std::shared_ptr<const http::Client> client;
    std::shared_ptr<Clock> clock;
    std::optional<bootloader::BootloaderImage> bootloader_image;
    client::BootloaderDigest bootloader;  // the image's digest, which the open compares
    std::shared_ptr<const DeviceRequestJobs> requests;
    LettingGo letting_go;  // the links and jobs the page let go, until they are down

    // A new job, with an id no other job or result had; one that restarts the device follows its
    // arrivals.
    Job start_job(bool follows_arrivals) {
        Job job{next_id(), rt::CancellationToken(), nullptr};
        if (follows_arrivals) job.arrivals = std::make_shared<RestartArrivals>();
        return job;
    }
    // The id of a result that holds no link (a check, a boot-port lookup).
    std::uint64_t next_id() { return ++last_id; }
    std::uint64_t last_id = 0;

    DeviceAccess access() const { return DeviceAccess{&runtime, hardware.usb, bootloader, clock}; }
    client::ReflashOptions reflash_options() const {
        client::ReflashOptions options;
        options.usb = hardware.usb;
        options.serial = hardware.serial;
        return options;
    }
};

struct DeviceController::OpenEnded {
    rt::TaskResult<OpenEnd> value;
};

struct DeviceController::CheckEnded {
    rt::TaskResult<std::expected<releases::UpdateCheck, releases::UpdateError>> outcome;
    Channel channel;
    std::string firmware;  // the version the check ran for
};

// Where an update starts: on the open device with a plan from a check (a click), or by opening
// the chosen device again to go on after the step written last (Connect between two steps),
// where a device not found says so when `report_not_found`.
struct DeviceController::UpdateOrigin {
    Job job;
    UpdateStart start;
    bool report_not_found = true;
};

// The Device page's word on what an update found between two steps, once the check after a
// verified step has answered: go on with it (install the step it offers, or end with its result),
// or check again on the page's channel, which is no longer the one checked on.
namespace word {
struct GoOn {};
struct CheckAgain {
    Channel channel;
};
}  // namespace word
using PageWord = std::variant<word::GoOn, word::CheckAgain>;

// What an update asks its page between two steps: the channel its check ran on and the step it
// would install next (none: the update would end with the check's result). It installs nothing
// until `word` has answered; a word never given (the page let the update go, or is gone) stops it.
struct BetweenSteps {
    Channel checked_on;
    std::optional<PendingUpdate> next;
    std::shared_ptr<rt::OneshotSender<PageWord>> word;
};

// What a job reports while it runs: where an update or Restart Now stands, or a bootloader
// update's step (its reopen is an update's Reopening).
using JobStatus = std::variant<UpdateStatus, BootloaderStep>;

struct DeviceController::StatusReport {
    JobStatus status;
};

struct DeviceController::UpdateEnded {
    rt::TaskResult<UpdateEnd> value;
};

// The bootloader update's end: the device opened again (or why not), or why the update failed.
using BootloaderEnd = std::expected<OpenEnd, std::string>;

struct DeviceController::BootloaderEnded {
    rt::TaskResult<BootloaderEnd> value;
};

}  // namespace korvane::app
