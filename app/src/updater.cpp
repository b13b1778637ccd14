// The Updater's connection to its device: the chooser, hot-plug, opening, disconnecting,
// restarting and reopening, Retry, and the channel.

#include "korvane/app/updater.hpp"

#include <fmt/format.h>

#include <utility>

#include "jobs.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/system.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "updater_jobs.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;

rt::Async<void> restart_device(client::Transport transport) {
    // Whatever it answers, the link ends; a device that did not restart is noticed by the
    // reopen rules.
    co_await client::restart(std::move(transport), false);
}

}  // namespace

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

void Updater::Jobs::restart(client::Transport transport) {
    runtime.spawn(restart_device(std::move(transport)));
}

Updater::Updater(UpdaterContext context)
    : ui_(std::move(context.ui)),
      releases_base_url_(std::move(context.releases_base_url)),
      clock_(std::move(context.clock)),
      devices_(std::move(context.devices)),
      jobs_(std::make_unique<Jobs>(*context.runtime, std::move(context.hardware),
                                   std::move(context.client))),
      channel_(context.channel),
      wifi_(WifiSection::Port{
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
}

Updater::~Updater() {
    if (jobs_->open_task) jobs_->open_task->abort();
    jobs_->stop.cancel();
    jobs_->link.release();
}

std::shared_ptr<Updater> Updater::create(UpdaterContext context) {
    std::shared_ptr<Updater> self(new Updater(std::move(context)));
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
    return self;
}

// --- Reads --------------------------------------------------------------------------------------

const std::vector<client::UsbDevice>& Updater::devices() const {
    return devices_->devices();
}

bool Updater::has_connection() const {
    return jobs_->link.with_page();
}

bool Updater::request_in_flight() const {
    return jobs_->link.holder() == DeviceLink::Holder::Request;
}

bool Updater::requests_allowed() const {
    return jobs_->link.with_page() && !pending_update_ && !is_busy(phase_);
}

bool Updater::update_running() const {
    return is_busy(phase_) || all_devices_updates() > 0;
}

bool Updater::device_choice_enabled() const {
    if (is_busy(phase_) || pending_update_) return false;
    if (!device_state_.not_connected() && !device_state_.connected()) return false;
    return all_devices_idle();
}

void Updater::set_phase(FirmwarePhase phase) {
    phase_ = std::move(phase);
    // The boot-mode MAC belongs to the failure that remembered it.
    boot_mode_mac_.reset();
}

// --- Devices and hot-plug -----------------------------------------------------------------------

void Updater::on_devices_listed() {
    if (all_devices_) all_devices_->on_devices_changed(devices());
    changed();
}

void Updater::on_device_removed(std::uint64_t device_id) {
    StateCheck check(*this);
    const ConnectedDevice* connected = device_state_.device();
    if (!connected || connected->usb.info.id != device_id) return;
    device_state_ = DeviceState{DeviceState::NotConnected{}};
    stop_request();
    jobs_->link.release();
    // A busy phase stays: the task that held the link reports its own failure. So does a
    // failure: a write that failed because the device left may be reported before its removal,
    // and the user must still read why the update ended.
    if (!is_busy(phase_) && !std::holds_alternative<phase::Failed>(phase_)) {
        set_phase(phase::Idle{});
    }
    changed();
}

void Updater::on_device_arrived(const client::UsbDevice& device) {
    StateCheck check(*this);
    // Only the chosen device's return reopens it: another Korvane plugged in meanwhile must not
    // end the wait for the one that is restarting.
    bool chosen = chosen_address_ && chosen_address_->matches(device);
    if (!is_busy(phase_) && device_state_.restarting() && chosen) open_chosen_device(false);
}

void Updater::connect_device(std::size_t row) {
    StateCheck check(*this);
    if (!device_choice_enabled()) return;
    const std::vector<client::UsbDevice>& listed = devices();
    if (row == listed.size()) {
        choose_all_devices();
        return;
    }
    if (row > listed.size()) return;
    const client::UsbDevice& entry = listed[row];
    if (const ConnectedDevice* connected = device_state_.device();
        connected && connected->usb.info.id == entry.info.id) {
        return;
    }
    all_devices_.reset();
    all_devices_subscription_.reset();
    chosen_address_ = client::DeviceAddress::from_usb(entry);
    // A request for the device left behind ends with it; its answer is dropped.
    let_device_go(DeviceState{DeviceState::NotConnected{}});
    open_chosen_device(true);
}

// --- The all-devices page -----------------------------------------------------------------------

void Updater::choose_all_devices() {
    if (all_devices_) return;
    // The open link goes to the page, which shuts it down before it lists the devices.
    stop_request();
    std::unique_ptr<client::Transport> handed;
    if (auto link = jobs_->link.take())
        handed = std::make_unique<client::Transport>(std::move(*link));
    jobs_->link.release();
    device_state_ = DeviceState{DeviceState::NotConnected{}};
    set_phase(phase::Idle{});

    AllDevicesContext context;
    context.runtime = &jobs_->runtime;
    context.ui = ui_;
    context.usb = jobs_->hardware.usb;
    context.client = jobs_->client;
    context.releases_base_url = releases_base_url_;
    context.channel = channel_;
    context.bootloader = jobs_->bootloader;
    context.clock = clock_;
    all_devices_ = AllDevices::create(std::move(context));
    all_devices_subscription_ = all_devices_->observe([owner = weak()] {
        if (auto self = owner.lock()) self->changed();
    });
    all_devices_->refresh(std::move(handed));
    changed();
}

std::size_t Updater::all_devices_updates() const {
    return all_devices_ ? all_devices_->running_updates() : 0;
}

bool Updater::all_devices_idle() const {
    return !all_devices_ || all_devices_->idle();
}

// --- Opening ------------------------------------------------------------------------------------

void Updater::open_chosen_device(bool report_not_found) {
    StateCheck check(*this);
    if (is_busy(phase_) || all_devices_) return;
    if (device_state_.connecting() || device_state_.connected()) return;
    bool only_chosen = device_state_.restarting() || pending_update_.has_value();
    device_state_ = DeviceState{DeviceState::Connecting{}};
    set_phase(phase::Idle{});
    changed();

    // The open brings the link under this lease; a late one finds the lease ended.
    std::uint64_t lease = jobs_->link.lend(DeviceLink::Holder::Open).id;
    client::OpenOptions options{jobs_->hardware.usb, jobs_->bootloader};
    jobs_->open_task =
        run_job(jobs_->runtime, ui_, weak(),
                client::open_device(chosen_address_, only_chosen, std::move(options)),
                [lease, report_not_found](Updater& self, auto result) {
                    self.on_device_opened(lease, report_not_found, OpenResult{std::move(result)});
                });
    ui_->after(kOpenTimeout, [owner = weak(), lease] {
        if (auto self = owner.lock()) self->on_open_timed_out(lease);
    });
}

void Updater::on_open_timed_out(std::uint64_t lease) {
    StateCheck check(*this);
    if (!jobs_->link.lent_under(lease) || !device_state_.connecting()) return;
    // The open is cancelled; whatever it still opens is closed when its result arrives.
    if (jobs_->open_task) jobs_->open_task->abort();
    jobs_->open_task.reset();
    jobs_->link.release();
    KLOG_WARN(kTarget, "Could not open the device", {"error", std::string(kDeviceDidNotAnswer)});
    device_state_ = DeviceState{DeviceState::NotConnected{std::string(kDeviceDidNotAnswer)}};
    changed();
}

void Updater::on_device_opened(std::uint64_t lease, bool report_not_found,
                               OpenResult opened_result) {
    StateCheck check(*this);
    auto& result = opened_result.value;
    std::optional<client::Transport> transport;
    if (result && *result) {
        if (auto* opened = std::get_if<client::OpenedDevice>(&**result)) {
            transport = std::move(opened->transport);
        }
    }
    // A late open (past its time limit, or for a page that moved on) closes what it opened.
    if (!jobs_->link.lent_under(lease)) {
        jobs_->link.give_back(lease, std::move(transport));
        return;
    }
    jobs_->open_task.reset();
    jobs_->link.give_back(lease, std::move(transport));

    if (auto error = failure_text(result)) {
        KLOG_WARN(kTarget, "Could not open the device", {"error", *error});
        device_state_ = DeviceState{DeviceState::NotConnected{std::move(error)}};
    } else if (auto* opened = std::get_if<client::OpenedDevice>(&**result)) {
        const auto& firmware = opened->firmware;
        if (firmware.hardware_revision) {
            KLOG_INFO(kTarget, "Device connected", {"device", device_id_text(opened->device)},
                      {"firmware", firmware.version}, {"hardware", *firmware.hardware_revision});
        } else {
            KLOG_INFO(kTarget, "Device connected", {"device", device_id_text(opened->device)},
                      {"firmware", firmware.version});
        }
        chosen_address_ = client::DeviceAddress::from_usb(opened->device);
        ConnectedDevice device{opened->firmware, opened->device, opened->bootloader_mac};
        device_state_ = DeviceState{DeviceState::Connected{std::move(device)}};
    } else if (auto* several = std::get_if<client::Choose>(&**result)) {
        devices_->replace(std::move(several->devices));
        device_state_ = DeviceState{DeviceState::NotConnected{}};
    } else {
        std::optional<std::string> message;
        if (report_not_found) message = std::string(kNoKorvaneFound);
        device_state_ = DeviceState{DeviceState::NotConnected{std::move(message)}};
    }

    if (const ConnectedDevice* device = device_state_.device()) {
        if (pending_update_) {
            ConnectedDevice copy = *device;
            verify_update(copy);
        } else {
            check_for_updates();
        }
    }
    if (device_state_.connected() && !pending_update_) wifi_.read_on_connect();
    changed();
}

// --- Closing, restarting, retrying --------------------------------------------------------------

void Updater::let_device_go(DeviceState next) {
    stop_request();
    jobs_->link.release();
    device_state_ = std::move(next);
}

void Updater::disconnect_device() {
    StateCheck check(*this);
    if (is_busy(phase_) || !device_state_.connected()) return;
    KLOG_INFO(kTarget, "Device disconnected");
    // A request that holds the link is stopped; its answer is dropped and the link shut down.
    let_device_go(DeviceState{DeviceState::NotConnected{}});
    set_phase(phase::Idle{});
    pending_update_.reset();
    changed();
}

void Updater::restart_and_reopen() {
    StateCheck check(*this);
    std::optional<client::Transport> transport = jobs_->link.take();
    if (!transport) return;
    device_state_ = DeviceState{DeviceState::Restarting{}};
    set_phase(phase::Idle{});
    changed();
    jobs_->restart(std::move(*transport));

    // The one extra attempt belongs to this restart: a later restart makes it stale.
    std::uint64_t generation = ++restart_generation_;
    ui_->after(kReopenRetryDelay, [owner = weak(), generation] {
        auto self = owner.lock();
        if (!self || generation != self->restart_generation_) return;
        if (self->device_state_.restarting()) self->open_chosen_device(true);
    });
}

void Updater::retry_after_failure() {
    StateCheck check(*this);
    if (is_busy(phase_)) return;
    if (boot_mode_mac_) {
        retry_bootloader_from_boot_mode();
        return;
    }
    retry_ordinary();
}

void Updater::retry_ordinary() {
    // While a device request holds the link the device is still connected: check again rather
    // than reopen a device that is claimed.
    if (device_state_.connected() && (has_connection() || request_in_flight())) {
        check_for_updates();
        return;
    }
    let_device_go(DeviceState{DeviceState::NotConnected{}});
    open_chosen_device(true);
}

// --- The channel --------------------------------------------------------------------------------

bool Updater::change_channel(Channel channel) {
    StateCheck check(*this);
    if (update_running()) return false;
    channel_ = channel;
    if (all_devices_) {
        all_devices_->set_channel(channel);
    } else if (device_state_.connected()) {
        // Also while a device request holds the link: the check needs only what the open read,
        // and without a new check the old one's result would be dropped for its channel.
        check_for_updates();
    }
    changed();
    return true;
}

}  // namespace korvane::app
