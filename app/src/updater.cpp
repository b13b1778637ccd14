#include "korvane/app/updater.hpp"

#include <fmt/format.h>

#include <utility>

#include "firmware_write.hpp"
#include "jobs.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/app/driver.hpp"
#include "korvane/app/telemetry.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/system.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/update.hpp"
#include "updater_links.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;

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

Updater::Updater(UpdaterContext context)
    : config_(std::move(context.config)),
      ui_(std::move(context.ui)),
      clock_(std::move(context.clock)),
      links_(std::make_unique<Links>(*context.runtime, std::move(context.hardware))) {
    if (context.bootloader_image) {
        links_->bootloader_image = std::move(context.bootloader_image);
    } else if (const bootloader::BootloaderImage* built_in = bootloader::bootloader_image()) {
        links_->bootloader_image = *built_in;
    }
    if (links_->bootloader_image) links_->bootloader = links_->bootloader_image->digest;
}

Updater::~Updater() {
    if (links_->watch) links_->watch->abort();
    if (links_->open_task) links_->open_task->abort();
    links_->release_connection();
}

std::expected<std::shared_ptr<Updater>, std::string> Updater::create(UpdaterContext context) {
    std::shared_ptr<Updater> self(new Updater(std::move(context)));
    self->start_watch();

    http::ClientOptions options;
    options.connect_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(kHttpConnectTimeout);
    options.read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpReadTimeout);
    options.ca_file = self->config_.ca_file;
    // Every request of the release catalogue is authenticated: a manifest pointing at a plain
    // http image or bridge fails before anything is fetched from it.
    options.https_only = true;
    auto client = http::Client::create(options);
    if (!client) return std::unexpected("failed to set up the HTTP client");
    self->links_->client = std::move(*client);
    // It reads the registry and starts the driver check.
    self->driver_ =
        Driver::create(self->links_->runtime, self->ui_, *self->links_->client, self->config_);

    self->settings_ = load_settings();
    self->refresh_devices();
    return self;
}

void Updater::start_watch() {
    auto watch = client::watch_devices(links_->hardware.usb);
    if (!watch) {
        KLOG_WARN(kTarget, "No USB hotplug events", {"error", watch.error().text()});
        return;
    }
    links_->watch = links_->runtime.spawn(Links::watch_loop(std::move(*watch), ui_, weak()));
}

// --- The runtime side ---------------------------------------------------------------------------

namespace {

rt::Async<void> shut_down(client::Transport transport) {
    co_await client::shutdown_transport(transport);
}

rt::Async<void> restart_device(client::Transport transport) {
    // Whatever it answers, the link ends; a device that did not restart is noticed by the
    // reopen rules.
    co_await client::restart(std::move(transport), false);
}

}  // namespace

void Updater::Links::release(client::Transport transport) {
    runtime.spawn(shut_down(std::move(transport)));
}

void Updater::Links::release_connection() {
    if (!connection) return;
    client::Transport transport = std::move(*connection);
    connection.reset();
    release(std::move(transport));
}

void Updater::Links::restart(client::Transport transport) {
    runtime.spawn(restart_device(std::move(transport)));
}

rt::Async<void> Updater::Links::watch_loop(client::DeviceWatch watch, std::shared_ptr<Ui> ui,
                                           std::weak_ptr<Updater> owner) {
    for (;;) {
        auto event = co_await watch.next();
        if (!event || owner.expired()) co_return;
        ui->post([owner, event = std::move(*event)] {
            auto self = owner.lock();
            if (!self) return;
            if (event.kind == client::UsbPlugEvent::Kind::Unplugged) {
                self->on_hotplug_removed(event.left);
            } else {
                self->on_device_arrived(event.device);
            }
        });
    }
}

// --- Reads
// ----------------------------------------------------------------------------------------

bool Updater::has_connection() const {
    return links_->connection.has_value();
}

const http::Client& Updater::client() const {
    return *links_->client;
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
}

// --- Devices and hot-plug -----------------------------------------------------------------------

void Updater::refresh_devices() {
    auto usb = links_->hardware.usb;
    run_job(links_->runtime, ui_, weak(), client::scan_devices(usb),
            [](Updater& self, auto result) {
                // A failed listing leaves the old list, without trace.
                if (!result || !*result) return;
                self.apply_device_list(std::move(**result));
            });
}

void Updater::apply_device_list(std::vector<client::UsbDevice> devices) {
    devices_ = std::move(devices);
    if (all_devices_) all_devices_->on_devices_changed(devices_);
    changed();
}

void Updater::on_hotplug_removed(std::uint64_t device_id) {
    refresh_devices();
    const ConnectedDevice* connected = device_state_.device();
    if (!connected || connected->usb.info.id != device_id) return;
    device_state_ = DeviceState{DeviceState::NotConnected{}};
    links_->release_connection();
    // A busy phase stays: the task that holds the link reports its own failure. So does a
    // failure: a write that failed because the device left may be reported before its removal,
    // and the user must still read why the update ended.
    if (!is_busy(phase_) && !std::holds_alternative<phase::Failed>(phase_)) {
        set_phase(phase::Idle{});
    }
    changed();
}

void Updater::on_device_arrived(const client::UsbDevice& device) {
    ui_->after(kArrivalDelay, [owner = weak(), device] {
        auto self = owner.lock();
        if (!self) return;
        self->refresh_devices();
        // Only the chosen device's return reopens it: another Korvane plugged in meanwhile must
        // not end the wait for the one that is restarting.
        bool chosen = self->chosen_address_ && self->chosen_address_->matches(device);
        if (!is_busy(self->phase_) && self->device_state_.restarting() && chosen) {
            self->open_chosen_device(false);
        }
    });
}

void Updater::connect_device(std::size_t row) {
    if (!device_choice_enabled()) return;
    if (row == devices_.size()) {
        choose_all_devices();
        return;
    }
    if (row > devices_.size()) return;
    const client::UsbDevice& entry = devices_[row];
    if (const ConnectedDevice* connected = device_state_.device();
        connected && connected->usb.info.id == entry.info.id) {
        return;
    }
    all_devices_.reset();
    all_devices_subscription_.reset();
    chosen_address_ = client::DeviceAddress::from_usb(entry);
    links_->release_connection();
    device_state_ = DeviceState{DeviceState::NotConnected{}};
    open_chosen_device(true);
}

// --- The all-devices page ---------------------------------------------------------------------

void Updater::choose_all_devices() {
    if (all_devices_) return;
    // The open link goes to the page, which shuts it down before it lists the devices.
    std::unique_ptr<client::Transport> link;
    if (links_->connection) {
        link = std::make_unique<client::Transport>(std::move(*links_->connection));
        links_->connection.reset();
    }
    device_state_ = DeviceState{DeviceState::NotConnected{}};
    set_phase(phase::Idle{});

    AllDevicesContext context;
    context.runtime = &links_->runtime;
    context.ui = ui_;
    context.usb = links_->hardware.usb;
    context.client = std::make_shared<const http::Client>(*links_->client);
    context.releases_base_url = config_.releases_base_url;
    context.channel = settings_.channel;
    context.bootloader = links_->bootloader;
    context.clock = clock_;
    all_devices_ = AllDevices::create(std::move(context));
    all_devices_subscription_ = all_devices_->observe([owner = weak()] {
        if (auto self = owner.lock()) self->changed();
    });
    all_devices_->refresh(std::move(link));
    changed();
}

std::size_t Updater::all_devices_updates() const {
    return all_devices_ ? all_devices_->running_updates() : 0;
}

bool Updater::all_devices_idle() const {
    return !all_devices_ || all_devices_->idle();
}

// --- Opening
// --------------------------------------------------------------------------------------

void Updater::open_chosen_device(bool report_not_found) {
    if (is_busy(phase_) || all_devices_) return;
    if (device_state_.connecting() || device_state_.connected()) return;
    bool only_chosen = device_state_.restarting() || pending_update_.has_value();
    device_state_ = DeviceState{DeviceState::Connecting{}};
    set_phase(phase::Idle{});
    changed();

    std::uint64_t attempt = ++open_counter_;
    open_attempt_ = attempt;
    client::OpenOptions options{links_->hardware.usb, links_->bootloader};
    links_->open_task =
        run_job(links_->runtime, ui_, weak(),
                client::open_device(chosen_address_, only_chosen, std::move(options)),
                [attempt, report_not_found](Updater& self, auto result) {
                    self.on_device_opened(attempt, OpenResult{std::move(result)}, report_not_found);
                });
    ui_->after(kOpenTimeout, [owner = weak(), attempt] {
        if (auto self = owner.lock()) self->on_open_timed_out(attempt);
    });
}

void Updater::on_open_timed_out(std::uint64_t attempt) {
    if (attempt != open_attempt_ || !device_state_.connecting()) return;
    open_attempt_ = 0;
    // The open is cancelled; whatever it still opens is closed when its result arrives.
    if (links_->open_task) links_->open_task->abort();
    KLOG_WARN(kTarget, "Could not open the device", {"error", std::string(kDeviceDidNotAnswer)});
    device_state_ = DeviceState{DeviceState::NotConnected{std::string(kDeviceDidNotAnswer)}};
    changed();
}

void Updater::on_device_opened(std::uint64_t attempt, OpenResult opened_result,
                               bool report_not_found) {
    auto& result = opened_result.value;
    if (attempt != open_attempt_) {
        // A late open: close what it opened.
        if (result && *result) {
            if (auto* opened = std::get_if<client::OpenedDevice>(&**result)) {
                links_->release(std::move(opened->transport));
            }
        }
        return;
    }
    open_attempt_ = 0;
    links_->open_task.reset();

    std::optional<std::string> error;
    if (!result) {
        error = result.error().text();
    } else if (!*result) {
        error = result->error().text();
    }
    if (error) {
        KLOG_WARN(kTarget, "Could not open the device", {"error", *error});
        device_state_ = DeviceState{DeviceState::NotConnected{std::move(error)}};
    } else {
        auto& outcome = **result;
        if (auto* opened = std::get_if<client::OpenedDevice>(&outcome)) {
            const auto& firmware = opened->firmware;
            if (firmware.hardware_revision) {
                KLOG_INFO(kTarget, "Device connected", {"device", device_id_text(opened->device)},
                          {"firmware", firmware.version},
                          {"hardware", *firmware.hardware_revision});
            } else {
                KLOG_INFO(kTarget, "Device connected", {"device", device_id_text(opened->device)},
                          {"firmware", firmware.version});
            }
            links_->release_connection();
            links_->connection = std::move(opened->transport);
            chosen_address_ = client::DeviceAddress::from_usb(opened->device);
            ConnectedDevice device{opened->firmware, opened->device, opened->bootloader_mac};
            device_state_ = DeviceState{DeviceState::Connected{std::move(device)}};
        } else if (auto* several = std::get_if<client::Choose>(&outcome)) {
            devices_ = std::move(several->devices);
            device_state_ = DeviceState{DeviceState::NotConnected{}};
        } else {
            std::optional<std::string> message;
            if (report_not_found) message = std::string(kNoKorvaneFound);
            device_state_ = DeviceState{DeviceState::NotConnected{std::move(message)}};
        }
    }

    if (const ConnectedDevice* device = device_state_.device()) {
        if (pending_update_) {
            ConnectedDevice copy = *device;
            verify_update(copy);
        } else {
            check_for_updates();
        }
    }
    if (device_state_.connected() && !pending_update_) {
        network_.saved = false;
        read_network_settings();
    }
    changed();
}

// --- Closing, restarting, retrying
// ----------------------------------------------------------------

void Updater::disconnect_device() {
    if (is_busy(phase_) || !device_state_.connected() || request_in_flight_) return;
    KLOG_INFO(kTarget, "Device disconnected");
    links_->release_connection();
    device_state_ = DeviceState{DeviceState::NotConnected{}};
    set_phase(phase::Idle{});
    pending_update_.reset();
    changed();
}

void Updater::restart_and_reopen() {
    if (!links_->connection) return;
    client::Transport transport = std::move(*links_->connection);
    links_->connection.reset();
    device_state_ = DeviceState{DeviceState::Restarting{}};
    set_phase(phase::Idle{});
    changed();
    links_->restart(std::move(transport));

    // The one extra attempt belongs to this restart: a later restart makes it stale.
    std::uint64_t generation = ++restart_generation_;
    ui_->after(kReopenRetryDelay, [owner = weak(), generation] {
        auto self = owner.lock();
        if (!self || generation != self->restart_generation_) return;
        if (self->device_state_.restarting()) self->open_chosen_device(true);
    });
}

void Updater::retry_after_failure() {
    if (boot_mode_mac_) {
        retry_bootloader_from_boot_mode();
        return;
    }
    retry_ordinary();
}

void Updater::retry_ordinary() {
    // While a device request holds the link the device is still connected: check again rather
    // than reopen a device that is claimed.
    if (device_state_.connected() && (links_->connection || request_in_flight_)) {
        check_for_updates();
        return;
    }
    links_->release_connection();
    device_state_ = DeviceState{DeviceState::NotConnected{}};
    open_chosen_device(true);
}

// --- Settings and the close guard ---------------------------------------------------------------

void Updater::set_channel(Channel channel) {
    if (channel == settings_.channel || is_busy(phase_)) return;
    if (all_devices_updates() > 0) return;
    settings_.channel = channel;
    KLOG_INFO(kTarget, "Update channel changed", {"channel", channel_name(channel)});
    if (auto saved = save_settings(settings_); !saved) {
        ui_->notify(fmt::format("Could not save the update channel: {}", saved.error().text()));
    }
    if (all_devices_) {
        all_devices_->set_channel(channel);
    } else if (device_state_.connected()) {
        // Also while a device request holds the link: the check needs only what the open read,
        // and without a new check the old one's result would be dropped for its channel.
        check_for_updates();
    }
    changed();
}

void Updater::set_usage_data(bool on) {
    telemetry_enabled.store(on);
    settings_.telemetry = on;
    if (auto saved = save_settings(settings_); !saved) {
        ui_->notify(fmt::format("Could not save the setting: {}", saved.error().text()));
    }
    changed();
}

bool Updater::confirm_close() {
    if (!update_running()) return true;
    ui_->warn(Prompt{
        "An update is in progress", "Wait for it to finish before closing Korvane.", {"OK"}});
    return false;
}

// --- Firmware check
// ---------------------------------------------------------------------------------

void Updater::check_for_updates() {
    const ConnectedDevice* device = device_state_.device();
    if (!device) return;
    releases::DeviceFirmware firmware = device->firmware;
    std::string version = firmware.version;
    set_phase(phase::Checking{});
    changed();

    std::uint64_t check = ++check_generation_;
    Channel channel = settings_.channel;
    run_job(links_->runtime, ui_, weak(),
            releases::check_firmware(*links_->client, std::move(firmware), channel,
                                     config_.releases_base_url),
            [check, channel, version](Updater& self, auto outcome) {
                self.on_check_result(check, CheckResult{std::move(outcome), channel, version});
            });
}

void Updater::on_check_result(std::uint64_t check, CheckResult result) {
    // Only the newest check, for the device still connected, on the channel still chosen, while
    // the page still waits for it.
    if (check != check_generation_ || !device_state_.connected()) return;
    if (settings_.channel != result.channel || !std::holds_alternative<phase::Checking>(phase_)) {
        return;
    }
    std::optional<PendingUpdate> pending = std::exchange(pending_update_, std::nullopt);
    const std::string_view channel = channel_name(result.channel);
    const std::string& firmware = result.firmware;

    std::optional<std::string> error;
    if (!result.outcome) {
        error = result.outcome.error().text();
    } else if (!*result.outcome) {
        error = result.outcome->error().text();
    }
    if (error) {
        KLOG_WARN(kTarget, "Could not check for firmware updates", {"channel", channel},
                  {"firmware", firmware}, {"error", *error});
        set_phase(phase::Failed{fmt::format("Could not check for updates: {}", *error)});
        changed();
        return;
    }

    auto& check_result = (*result.outcome)->value;
    if (auto* none = std::get_if<releases::UpdateCheck::Unavailable>(&check_result)) {
        KLOG_WARN(kTarget, "Firmware update unavailable", {"channel", channel},
                  {"firmware", firmware}, {"reason", releases::text(none->reason)});
        set_phase(phase::Unavailable{unavailable_text(none->reason)});
    } else if (auto* current = std::get_if<releases::UpdateCheck::UpToDate>(&check_result)) {
        if (current->ahead_of) {
            KLOG_INFO(kTarget, "Firmware up to date", {"channel", channel}, {"firmware", firmware},
                      {"ahead_of", *current->ahead_of});
        } else {
            KLOG_INFO(kTarget, "Firmware up to date", {"channel", channel}, {"firmware", firmware});
        }
        set_phase(phase::UpToDate{current->ahead_of});
    } else {
        auto& steps = std::get<releases::UpdateCheck::Available>(check_result).steps;
        KLOG_INFO(
            kTarget, "Firmware update available", {"channel", channel}, {"firmware", firmware},
            {"to", steps.empty() ? std::string() : steps.back().version}, {"steps", steps.size()});
        bool continues = pending && pending->step < pending->total && !steps.empty() &&
                         steps.back().version == pending->target;
        if (continues) {
            start_firmware_update(std::move(steps), pending->step);
            changed();
            return;
        }
        set_phase(phase::Available{std::move(steps)});
    }
    changed();
}

// --- Firmware update
// --------------------------------------------------------------------------------

void Updater::start_firmware_update(std::vector<releases::Release> plan, std::size_t index) {
    if (plan.empty() || request_in_flight_) return;
    // A second click before the page redraws must not fail the step already running.
    if (is_busy(phase_)) return;
    if (!links_->connection) {
        pending_update_.reset();
        set_phase(phase::Failed{"Device disconnected"});
        changed();
        return;
    }
    client::Transport transport = std::move(*links_->connection);
    links_->connection.reset();
    pending_update_ =
        PendingUpdate{plan.back().version, plan.front().version, index + 1, index + plan.size()};
    set_phase(phase::Downloading{0.0f});
    changed();

    const ConnectedDevice* device = device_state_.device();
    log::Fields fields;
    fields.emplace_back("device", device ? device_id_text(device->usb) : std::string("unknown"));
    if (device) fields.emplace_back("from", device->firmware.version);
    fields.emplace_back("to", plan.front().version);
    fields.emplace_back("step", pending_update_->step);
    fields.emplace_back("total", pending_update_->total);
    log::Span span =
        log::Span::open(log::Level::Info, kTarget, "firmware_update", std::move(fields));

    PhaseSink progress = post_to(ui_, weak(), [](Updater& self, FirmwarePhase phase) {
        self.on_firmware_phase(std::move(phase));
    });
    auto entered = span.enter();
    run_job(links_->runtime, ui_, weak(),
            run_firmware_update(std::move(transport), *links_->client, std::move(plan.front()),
                                std::move(progress), std::move(span)),
            [](Updater& self, auto result) {
                self.on_firmware_update_finished(WriteResult{std::move(result)});
            });
}

void Updater::on_firmware_phase(FirmwarePhase phase) {
    set_phase(std::move(phase));
    changed();
}

void Updater::on_firmware_update_finished(WriteResult finished) {
    auto& result = finished.value;
    std::optional<std::string> error;
    if (!result) {
        device_state_ = DeviceState{DeviceState::NotConnected{}};
        error = result.error().text();
    } else {
        WriteOutcome& outcome = *result;
        if (!device_state_.connected() || links_->connection) {
            links_->release(std::move(*outcome.transport));
        } else {
            links_->connection = std::move(outcome.transport);
        }
        error = std::move(outcome.error);
        if (!error) {
            if (links_->connection) {
                restart_and_reopen();
            } else {
                set_phase(phase::Idle{});
            }
            changed();
            return;
        }
    }
    pending_update_.reset();
    set_phase(phase::Failed{fmt::format("Update failed: {}", *error)});
    changed();
}

void Updater::verify_update(const ConnectedDevice& device) {
    const std::string& running = device.firmware.version;
    if (running != pending_update_->installing) {
        KLOG_ERROR(kTarget, "A firmware update didn't take", {"running", running},
                   {"installed", pending_update_->installing});
        set_phase(phase::Failed{fmt::format(
            "The device still runs {} after installing {}, so that update did not take.", running,
            pending_update_->installing)});
        pending_update_.reset();
        return;
    }
    if (pending_update_->step < pending_update_->total) {
        check_for_updates();
        return;
    }
    PendingUpdate done = std::move(*pending_update_);
    pending_update_.reset();
    set_phase(phase::Updated{done.installing});
    KLOG_INFO(kTarget, "Device disconnected after its update");
    links_->release_connection();
    device_state_ = DeviceState{DeviceState::NotConnected{}};
}

}  // namespace korvane::app
