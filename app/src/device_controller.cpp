// The DeviceController's connection to its device: the chooser, hot-plug, opening, disconnecting,
// restarting and reopening, Retry, and the channel.

#include "korvane/app/device_controller.hpp"

#include <fmt/format.h>

#include <utility>

#include "device_controller_jobs.hpp"
#include "jobs.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/system.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;

// The Device page's open: once the devices it let go are free, within kOpenTimeout.
rt::Async<PageOpen> open_job(DeviceAccess access, std::vector<rt::CancellationToken> after,
                             std::optional<client::DeviceAddress> address, bool exact,
                             bool report_not_found, rt::CancellationToken stop) {
    co_await await_releases(std::move(after), access.clock);
    auto opening = open_within(std::move(access), std::move(address), exact, kOpenTimeout, stop);
    OpenResult opened = co_await std::move(opening);
    co_return page_open(std::move(opened), report_not_found);
}

// Restart Now: the device restarts, and is opened again once it is back.
rt::Async<PageOpen> restart_job(DeviceAccess access, client::DeviceAddress identity,
                                client::Transport link, std::shared_ptr<RestartArrivals> arrivals,
                                Progress<UpdateStatus> progress, rt::CancellationToken stop) {
    auto restarting = restart_and_wait(std::move(access), std::move(identity), std::move(link),
                                       std::move(arrivals), std::move(progress), std::move(stop));
    ReopenResult back = co_await std::move(restarting);
    if (!back) co_return PageOpen(std::move(back.error()));
    co_return PageOpen(std::move(*back));
}

}  // namespace

PageOpen page_open(OpenResult result, bool report_not_found) {
    if (!result) return NotOpened{std::move(result.error()), true};
    if (auto* opened = std::get_if<client::OpenedDevice>(&*result)) return std::move(*opened);
    if (auto* several = std::get_if<client::Choose>(&*result)) return std::move(*several);
    NotOpened none;
    if (report_not_found) none.message = std::string(kNoKorvaneFound);
    return none;
}

ReopenResult reopen_result(OpenResult result, bool report_not_found) {
    PageOpen opened = page_open(std::move(result), report_not_found);
    if (auto* device = std::get_if<client::OpenedDevice>(&opened)) return std::move(*device);
    if (auto* why = std::get_if<NotOpened>(&opened)) return std::unexpected(std::move(*why));
    return std::unexpected(NotOpened{});  // several: not when only the chosen one may open
}

rt::Async<ReopenResult> restart_and_wait(DeviceAccess access, client::DeviceAddress identity,
                                         client::Transport link,
                                         std::shared_ptr<RestartArrivals> arrivals,
                                         Progress<UpdateStatus> progress,
                                         rt::CancellationToken stop) {
    const Clock::TimePoint retry_at = access.clock->now() + kReopenRetryDelay;
    // This wait's own arrivals, from before the request on: only the chosen device's come here,
    // and only while the page waits for it.
    rt::Receiver<client::UsbDevice> arrived = arrivals->follow();
    // Whatever it answers, the link ends; a device that did not restart is noticed by the
    // reopen rules.
    auto restarting = client::restart(std::move(link), false);
    co_await std::move(restarting);

    bool report_not_found = true;
    for (;;) {
        auto arrival = arrived.recv();
        auto retry = time_limit(access.clock, retry_at - access.clock->now(), stop);
        auto first =
            co_await rt::first_of(std::move(arrival), std::move(retry), rt::Order::InOrder);
        if (first.index() == 0) {
            std::optional<client::UsbDevice> device = std::move(std::get<0>(first));
            if (!device) co_return std::unexpected(NotOpened{});  // the page is gone
            if (!identity.matches(*device)) continue;
            report_not_found = false;
        } else if (std::get<1>(first).index() == 1) {
            co_return std::unexpected(NotOpened{});  // stopped
        }
        break;
    }
    arrivals->close();
    progress(UpdateStatus(update_status::Reopening{}));
    auto opening = open_within(std::move(access), std::move(identity), true, kOpenTimeout, stop);
    OpenResult opened = co_await std::move(opening);
    co_return reopen_result(std::move(opened), report_not_found);
}

// --- DeviceState --------------------------------------------------------------------------------

std::optional<std::string> DeviceState::message() const {
    if (auto* n = std::get_if<NotConnected>(&value)) return n->message;
    return std::nullopt;
}

const ConnectedDevice* DeviceState::device() const {
    if (auto* c = std::get_if<Connected>(&value)) return &c->device;
    return nullptr;
}

// --- Construction -------------------------------------------------------------------------------

DeviceController::DeviceController(DeviceControllerContext context)
    : ui_(std::move(context.ui)),
      releases_base_url_(std::move(context.releases_base_url)),
      jobs_(std::make_unique<Jobs>(*context.runtime, std::move(context.hardware),
                                   std::move(context.client),
                                   context.clock ? std::move(context.clock) : system_clock())),
      devices_(std::move(context.devices)),
      channel_(context.channel),
      network_(NetworkSectionController::Port{
          .device = [this] { return chosen_address_; },
          .send =
              [this](NetworkRequest request) { return send_network_request(std::move(request)); },
          .changed = [this] { changed(); },
      }) {
    if (context.bootloader_image) {
        jobs_->bootloader_image = std::move(context.bootloader_image);
    } else if (const bootloader::BootloaderImage* built_in = bootloader::bootloader_image()) {
        jobs_->bootloader_image = *built_in;
    }
    if (jobs_->bootloader_image) jobs_->bootloader = jobs_->bootloader_image->digest;
    jobs_->requests =
        context.request_jobs ? std::move(context.request_jobs) : device_request_jobs();
    jobs_->channel = std::make_shared<std::atomic<Channel>>(channel_);
}

// The link stops the job that holds it; every result that still comes is dropped.
DeviceController::~DeviceController() = default;

std::shared_ptr<DeviceController> DeviceController::create(DeviceControllerContext context) {
    std::shared_ptr<DeviceController> self(new DeviceController(std::move(context)));
    self->devices_->listen(DeviceList::Listener{
        .removed =
            [owner = self->weak()](std::uint64_t id) {
                if (auto u = owner.lock()) u->on_device_removed(id);
            },
        .arrived =
            [owner = self->weak()](const client::UsbDevice& device) {
                if (auto u = owner.lock()) u->on_device_arrived(device);
            },
        .listed =
            [owner = self->weak()] {
                if (auto u = owner.lock()) u->on_devices_listed();
            },
    });
    // A let-go that ended lets the page show the device as free.
    self->jobs_->link.on_released([ui = self->ui_, owner = self->weak()] {
        ui->post([owner] {
            if (auto controller = owner.lock()) controller->changed();
        });
    });
    return self;
}

// --- Reads --------------------------------------------------------------------------------------

const std::vector<client::UsbDevice>& DeviceController::devices() const {
    return devices_->devices();
}

bool DeviceController::has_connection() const {
    return jobs_->link.with_page();
}

bool DeviceController::request_in_flight() const {
    return jobs_->link.holder() == DeviceLink::Holder::Request;
}

bool DeviceController::requests_allowed() const {
    return device_state_.connected() && jobs_->link.with_page() && !pending_update_ &&
           !is_busy(phase_);
}

bool DeviceController::releasing() const {
    return jobs_->link.releasing();
}

bool DeviceController::update_running() const {
    return is_busy(phase_) || all_devices_updates() > 0;
}

bool DeviceController::device_choice_enabled() const {
    if (is_busy(phase_)) return false;
    // A plan between two steps keeps its device chosen while the update holds the link; once the
    // device did not come back (nothing holds the link), another choice drops the plan.
    if (pending_update_ &&
        !(device_state_.not_connected() && jobs_->link.holder() == DeviceLink::Holder::None)) {
        return false;
    }
    if (!device_state_.not_connected() && !device_state_.connected()) return false;
    return all_devices_idle();
}

void DeviceController::drop_pending_plan() {
    if (!pending_update_) return;
    KLOG_WARN(kTarget, "The rest of a firmware update was not installed",
              {"written", pending_update_->installing}, {"target", pending_update_->target},
              {"step", pending_update_->step}, {"total", pending_update_->total});
    pending_update_.reset();
}

void DeviceController::set_phase(FirmwarePhase phase) {
    phase_ = std::move(phase);
    // The boot-mode MAC belongs to the failure that remembered it.
    boot_mode_mac_.reset();
}

// --- Devices and hot-plug -----------------------------------------------------------------------

void DeviceController::on_devices_listed() {
    if (all_devices_) all_devices_->on_devices_changed(devices());
    changed();
}

void DeviceController::on_device_removed(std::uint64_t device_id) {
    StateCheck check(*this);
    const ConnectedDevice* connected = device_state_.device();
    if (!connected || connected->usb.info.id != device_id) return;
    device_state_ = DeviceState{DeviceState::NotConnected{}};
    if (jobs_->link.holder() == DeviceLink::Holder::Update && is_busy(phase_)) {
        // A step that has written nothing yet ends at once; a write reports its own failure. The
        // task holds the link until it ends, and the busy phase stays until then.
        if (std::holds_alternative<phase::Downloading>(phase_)) jobs_->link.stop_job();
        changed();
        return;
    }
    // A request, or an update between two steps, is stopped; the plan stays for Connect.
    jobs_->link.let_go();
    // A failure stays: the user must still read why the last attempt ended.
    if (!std::holds_alternative<phase::Failed>(phase_)) set_phase(phase::Idle{});
    changed();
}

void DeviceController::on_device_arrived(const client::UsbDevice& device) {
    StateCheck check(*this);
    // Only the chosen device's return goes to the task that waits for it: another Korvane
    // plugged in meanwhile must not end the wait for the one that is restarting.
    bool chosen = chosen_address_ && chosen_address_->matches(device);
    if (jobs_->arrivals && device_state_.restarting() && chosen) {
        jobs_->arrivals->to->arrived(device);
    }
}

void DeviceController::connect_device(std::size_t row) {
    StateCheck check(*this);
    if (!device_choice_enabled()) return;
    const std::vector<client::UsbDevice>& listed = devices();
    if (row == listed.size()) {
        drop_pending_plan();
        choose_all_devices();
        return;
    }
    if (row > listed.size()) return;
    const client::UsbDevice& entry = listed[row];
    if (const ConnectedDevice* connected = device_state_.device();
        connected && connected->usb.info.id == entry.info.id) {
        return;
    }
    // The device of a pending plan, back again, goes on with it; another device drops it.
    if (!chosen_address_ || !chosen_address_->matches(entry)) drop_pending_plan();
    all_devices_.reset();
    all_devices_subscription_.reset();
    chosen_address_ = client::DeviceAddress::from_usb(entry);
    // A request for the device left behind ends with it; its answer is dropped. The new open
    // waits until that device is free.
    let_device_go(DeviceState{DeviceState::NotConnected{}});
    open_chosen_device(true);
}

// --- The all-devices page -----------------------------------------------------------------------

void DeviceController::choose_all_devices() {
    if (all_devices_) return;
    // The page lists the devices once the one let go here is free.
    let_device_go(DeviceState{DeviceState::NotConnected{}});
    set_phase(phase::Idle{});

    AllDevicesContext context;
    context.runtime = &jobs_->runtime;
    context.ui = ui_;
    context.usb = jobs_->hardware.usb;
    context.client = jobs_->client;
    context.releases_base_url = releases_base_url_;
    context.channel = channel_;
    context.bootloader = jobs_->bootloader;
    context.clock = jobs_->clock;
    all_devices_ = AllDevices::create(std::move(context));
    all_devices_subscription_ = all_devices_->observe([owner = weak()] {
        if (auto self = owner.lock()) self->changed();
    });
    all_devices_->refresh(jobs_->link.releases());
    changed();
}

std::size_t DeviceController::all_devices_updates() const {
    return all_devices_ ? all_devices_->running_updates() : 0;
}

bool DeviceController::all_devices_idle() const {
    return !all_devices_ || all_devices_->idle();
}

// --- Opening ------------------------------------------------------------------------------------

void DeviceController::open_chosen_device(bool report_not_found) {
    StateCheck check(*this);
    if (is_busy(phase_) || all_devices_) return;
    if (!device_state_.not_connected()) return;
    if (pending_update_) {
        // Between two steps: the update goes on once the chosen device is open again.
        UpdateStart start{jobs_->link.lend(DeviceLink::Holder::Update)};
        start.pending = pending_update_;
        start.report_not_found = report_not_found;
        device_state_ = DeviceState{DeviceState::Connecting{}};
        set_phase(phase::Idle{});
        start_update(std::move(start));
        changed();
        return;
    }
    start_open(report_not_found, false);
}

void DeviceController::start_open(bool report_not_found, bool exact) {
    device_state_ = DeviceState{DeviceState::Connecting{}};
    set_phase(phase::Idle{});
    changed();

    std::vector<rt::CancellationToken> after = jobs_->link.releases();
    DeviceLink::Lease lease = jobs_->link.lend(DeviceLink::Holder::Open);
    const std::uint64_t id = lease.id;
    run_job(jobs_->runtime, ui_, weak(),
            open_job(jobs_->access(), std::move(after), chosen_address_, exact, report_not_found,
                     lease.stop),
            [id](DeviceController& self, rt::TaskResult<PageOpen> result) {
                self.on_device_opened(id, Opened{std::move(result)});
            });
}

void DeviceController::on_device_opened(std::uint64_t lease, Opened opened) {
    StateCheck check(*this);
    std::optional<client::Transport> transport;
    if (opened.value) {
        if (auto* device = std::get_if<client::OpenedDevice>(&*opened.value)) {
            transport = std::move(device->transport);
        }
    }
    // A stopped open (another device chosen meanwhile) closes whatever it still brings.
    if (end_job(lease, std::move(transport))) apply_opened(std::move(opened));
    changed();
}

// The device an open or a restart brought: Connected (its link is with the page by now), with
// its check and Wi-Fi read, or NotConnected saying why not.
void DeviceController::apply_opened(Opened opened) {
    auto& result = opened.value;
    if (!result) {
        KLOG_WARN(kTarget, "Could not open the device", {"error", result.error().text()});
        device_state_ = DeviceState{DeviceState::NotConnected{result.error().text()}};
        return;
    }
    if (auto* device = std::get_if<client::OpenedDevice>(&*result)) {
        const auto& firmware = device->firmware;
        if (firmware.hardware_revision) {
            KLOG_INFO(kTarget, "Device connected", {"device", device_id_text(device->device)},
                      {"firmware", firmware.version}, {"hardware", *firmware.hardware_revision});
        } else {
            KLOG_INFO(kTarget, "Device connected", {"device", device_id_text(device->device)},
                      {"firmware", firmware.version});
        }
        chosen_address_ = client::DeviceAddress::from_usb(device->device);
        ConnectedDevice connected{device->firmware, device->device, device->bootloader_mac};
        device_state_ = DeviceState{DeviceState::Connected{std::move(connected)}};
        check_for_updates();
        network_.read_on_connect();
    } else if (auto* several = std::get_if<client::Choose>(&*result)) {
        devices_->replace(std::move(several->devices));
        device_state_ = DeviceState{DeviceState::NotConnected{}};
    } else {
        NotOpened& why = std::get<NotOpened>(*result);
        if (why.failed) KLOG_WARN(kTarget, "Could not open the device", {"error", *why.message});
        device_state_ = DeviceState{DeviceState::NotConnected{std::move(why.message)}};
    }
}

// --- Closing, restarting, retrying --------------------------------------------------------------

bool DeviceController::end_job(std::uint64_t lease, std::optional<client::Transport> link) {
    const bool current = jobs_->link.lent_under(lease);
    // A job the page let go ends its let-go here: its link is shut down, or it brought none.
    jobs_->link.give_back(lease, std::move(link));
    jobs_->end_arrivals(lease);
    return current;
}

void DeviceController::let_device_go(DeviceState next) {
    jobs_->link.let_go();
    device_state_ = std::move(next);
}

void DeviceController::disconnect_device() {
    StateCheck check(*this);
    if (is_busy(phase_) || !device_state_.connected()) return;
    KLOG_INFO(kTarget, "Device disconnected");
    // A request, or an update between two steps, that holds the link is stopped; its answer is
    // dropped and its link shut down.
    let_device_go(DeviceState{DeviceState::NotConnected{}});
    set_phase(phase::Idle{});
    drop_pending_plan();
    changed();
}

void DeviceController::restart_and_reopen() {
    StateCheck check(*this);
    if (!requests_allowed() || !chosen_address_) return;
    DeviceLink::Lease lease = jobs_->link.lend(DeviceLink::Holder::Restart);
    device_state_ = DeviceState{DeviceState::Restarting{}};
    set_phase(phase::Idle{});
    changed();

    const std::uint64_t id = lease.id;
    auto arrivals = jobs_->follow_arrivals(id);
    run_job_with_progress<UpdateStatus>(
        jobs_->runtime, ui_, weak(),
        [&](Progress<UpdateStatus> progress) {
            return restart_job(jobs_->access(), *chosen_address_, std::move(*lease.transport),
                               std::move(arrivals), std::move(progress), lease.stop);
        },
        [id](DeviceController& self, UpdateStatus status) {
            self.on_update_status(id, UpdateReport{std::move(status)});
        },
        [id](DeviceController& self, rt::TaskResult<PageOpen> result) {
            self.on_device_opened(id, Opened{std::move(result)});
        });
}

void DeviceController::retry_after_failure() {
    StateCheck check(*this);
    if (is_busy(phase_)) return;
    if (boot_mode_mac_) {
        retry_bootloader_from_boot_mode();
        return;
    }
    retry_ordinary();
}

void DeviceController::retry_ordinary() {
    // While a device request holds the link the device is still connected: check again rather
    // than reopen a device that is claimed.
    if (device_state_.connected() && (has_connection() || request_in_flight())) {
        check_for_updates();
        return;
    }
    if (!device_state_.not_connected() && !device_state_.connected()) return;
    let_device_go(DeviceState{DeviceState::NotConnected{}});
    if (is_busy(phase_) || all_devices_) return;
    // Retry is about the device whose attempt failed: another board plugged in meanwhile is
    // never opened in its place (it is not found instead).
    start_open(true, chosen_address_.has_value());
}

// --- The channel --------------------------------------------------------------------------------

bool DeviceController::change_channel(Channel channel) {
    StateCheck check(*this);
    if (update_running()) return false;
    channel_ = channel;
    jobs_->channel->store(channel);  // an update between two steps checks on it next
    if (all_devices_) {
        all_devices_->set_channel(channel);
    } else if (device_state_.connected() && jobs_->link.holder() != DeviceLink::Holder::Update) {
        // Also while a device request holds the link: the check needs only what the open read,
        // and without a new check the old one's result would be dropped for its channel.
        check_for_updates();
    }
    changed();
    return true;
}

}  // namespace korvane::app
