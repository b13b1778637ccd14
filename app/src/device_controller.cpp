// The DeviceController's connection to its device: the chooser, hot-plug, opening, disconnecting,
// restarting and reopening, Retry, and the channel.

#include "korvane/app/device_controller.hpp"

#include <fmt/format.h>

#include <utility>

#include "device_controller_jobs.hpp"
#include "device_controller_state.hpp"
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
rt::Async<OpenEnd> open_job(DeviceAccess access, std::vector<rt::CancellationToken> after,
                            std::optional<client::DeviceAddress> address, bool exact,
                            bool report_not_found, rt::CancellationToken stop) {
    co_await await_let_goes(std::move(after), access.clock);
    auto opening = open_within(std::move(access), std::move(address), exact, kOpenTimeout, stop);
    OpenResult opened = co_await std::move(opening);
    co_return open_end(std::move(opened), report_not_found);
}

// Restart Now: the device restarts, and is opened again once it is back.
rt::Async<OpenEnd> restart_now_job(DeviceAccess access, client::DeviceAddress identity,
                                   client::Transport link,
                                   std::shared_ptr<RestartArrivals> arrivals,
                                   Progress<UpdateStatus> progress, rt::CancellationToken stop) {
    auto restarting = restart_and_wait(std::move(access), std::move(identity), std::move(link),
                                       std::move(arrivals), std::move(progress), std::move(stop));
    OpenedAgain back = co_await std::move(restarting);
    if (!back) co_return OpenEnd(std::move(back.error()));
    co_return OpenEnd(std::move(*back));
}

// No device is open, being opened or restarting, and no plan waits: an open may start.
bool open_may_start(const page::State& state) {
    return std::holds_alternative<page::NoDevice>(state) ||
           std::holds_alternative<page::BootModeFailure>(state) ||
           std::holds_alternative<page::LookingForBootPort>(state);
}

}  // namespace

OpenEnd open_end(OpenResult result, bool report_not_found) {
    if (!result) return NotOpened{std::move(result.error()), true};
    if (auto* opened = std::get_if<client::OpenedDevice>(&*result)) return std::move(*opened);
    if (auto* several = std::get_if<client::Choose>(&*result)) return std::move(*several);
    NotOpened none;
    if (report_not_found) none.message = std::string(kNoKorvaneFound);
    return none;
}

OpenedAgain opened_again(OpenResult result, bool report_not_found) {
    OpenEnd opened = open_end(std::move(result), report_not_found);
    if (auto* device = std::get_if<client::OpenedDevice>(&opened)) return std::move(*device);
    if (auto* why = std::get_if<NotOpened>(&opened)) return std::unexpected(std::move(*why));
    return std::unexpected(NotOpened{});  // several: not when only the chosen one may open
}

ConnectedDevice device_connected(const client::UsbDevice& device,
                                 const releases::DeviceFirmware& firmware,
                                 const std::optional<client::MacAddress>& bootloader_mac) {
    if (firmware.hardware_revision) {
        KLOG_INFO(kTarget, "Device connected", {"device", device_id_text(device)},
                  {"firmware", firmware.version}, {"hardware", *firmware.hardware_revision});
    } else {
        KLOG_INFO(kTarget, "Device connected", {"device", device_id_text(device)},
                  {"firmware", firmware.version});
    }
    return ConnectedDevice{firmware, device, bootloader_mac};
}

rt::Async<OpenedAgain> restart_and_wait(DeviceAccess access, client::DeviceAddress identity,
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
    co_return opened_again(std::move(opened), report_not_found);
}

// --- DeviceState ------------------------------------------------------------------------------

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
      state_(std::make_unique<PageState>(PageState{page::NoDevice{}})),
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
}

// The job that holds the link is stopped (the page's link, dropped, releases itself on the
// blocking pool); every result that still comes is dropped.
DeviceController::~DeviceController() {
    std::visit(
        [](auto& state) {
            if constexpr (requires { state.job.stop; }) state.job.stop.cancel();
        },
        state_->value);
}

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
    self->jobs_->letting_go.on_let_go_ended([ui = self->ui_, owner = self->weak()] {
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

DeviceState DeviceController::device_state() const {
    using D = DeviceState;
    return std::visit(overloaded{
                          [](const page::NoDevice& s) { return D{D::NotConnected{s.message}}; },
                          [](const page::PlanWaiting& s) { return D{D::NotConnected{s.message}}; },
                          [](const page::Opening&) { return D{D::Connecting{}}; },
                          [](const page::Connected& s) { return D{D::Connected{s.device}}; },
                          [](const page::Requesting& s) { return D{D::Connected{s.device}}; },
                          [](const page::Back& s) { return D{D::Connected{s.device}}; },
                          [](const page::Step& s) {
                              return s.device ? D{D::Connected{*s.device}} : D{D::NotConnected{}};
                          },
                          [](const page::Restarting& s) {
                              return s.reopening ? D{D::Connecting{}} : D{D::Restarting{}};
                          },
                          [](const page::Bootloader& s) {
                              return s.step ? D{D::Restarting{}} : D{D::Connecting{}};
                          },
                          [](const auto&) { return D{D::NotConnected{}}; },
                      },
                      state_->value);
}

const ConnectedDevice* DeviceController::connected_device() const {
    return std::visit(
        overloaded{
            [](const page::Connected& s) -> const ConnectedDevice* { return &s.device; },
            [](const page::Requesting& s) -> const ConnectedDevice* { return &s.device; },
            [](const page::Back& s) -> const ConnectedDevice* { return &s.device; },
            [](const page::Step& s) -> const ConnectedDevice* {
                return s.device ? &*s.device : nullptr;
            },
            [](const auto&) -> const ConnectedDevice* { return nullptr; },
        },
        state_->value);
}

FirmwarePhase DeviceController::phase() const {
    const auto widen = [](const auto& narrow) {
        return std::visit([](const auto& p) { return FirmwarePhase(p); }, narrow);
    };
    return std::visit(
        overloaded{
            [&](const page::NoDevice& s) { return widen(s.shown); },
            [](const page::BootModeFailure& s) { return FirmwarePhase(s.failure); },
            [](const page::LookingForBootPort& s) { return FirmwarePhase(s.failure); },
            [&](const page::Connected& s) { return widen(s.phase); },
            [&](const page::Requesting& s) { return widen(s.phase); },
            [&](const page::Step& s) { return widen(s.phase); },
            [](const page::Back& s) {
                return s.checking ? FirmwarePhase(phase::Checking{}) : FirmwarePhase();
            },
            [](const page::Bootloader& s) {
                return s.step ? FirmwarePhase(phase::Bootloader{*s.step}) : FirmwarePhase();
            },
            [](const auto&) { return FirmwarePhase(); },
        },
        state_->value);
}

std::optional<PendingUpdate> DeviceController::pending_update() const {
    return std::visit(
        overloaded{
            [](const page::Step& s) -> std::optional<PendingUpdate> { return s.step; },
            [](const page::Restarting& s) { return s.plan; },
            [](const page::Back& s) -> std::optional<PendingUpdate> { return s.done; },
            [](const page::PlanWaiting& s) -> std::optional<PendingUpdate> { return s.plan; },
            [](const auto&) -> std::optional<PendingUpdate> { return std::nullopt; },
        },
        state_->value);
}

std::optional<client::MacAddress> DeviceController::boot_mode_mac() const {
    if (auto* failure = state_->get<page::BootModeFailure>()) return failure->mac;
    return std::nullopt;
}

std::shared_ptr<AllDevices> DeviceController::all_devices() const {
    if (auto* chosen = state_->get<page::AllDevicesChosen>()) return chosen->page;
    return nullptr;
}

bool DeviceController::has_connection() const {
    return state_->is<page::Connected>();
}

bool DeviceController::request_in_flight() const {
    return state_->is<page::Requesting>();
}

bool DeviceController::requests_allowed() const {
    return state_->is<page::Connected>();
}

bool DeviceController::letting_go() const {
    return jobs_->letting_go.letting_go();
}

bool DeviceController::update_running() const {
    return is_busy(phase()) || all_devices_updates() > 0;
}

bool DeviceController::device_choice_enabled() const {
    // While a job opens, restarts or writes the device, or an update holds it between two steps,
    // the choice waits; a plan whose device did not come back may be given up for another.
    return std::visit(overloaded{
                          [](const page::Opening&) { return false; },
                          [](const page::Step&) { return false; },
                          [](const page::Restarting&) { return false; },
                          [](const page::Back&) { return false; },
                          [](const page::Bootloader&) { return false; },
                          [](const page::AllDevicesChosen& s) { return s.page->idle(); },
                          [](const auto&) { return true; },
                      },
                      state_->value);
}

void DeviceController::log_unfinished_plan() const {
    std::optional<PendingUpdate> plan = pending_update();
    if (!plan) return;
    KLOG_WARN(kTarget, "The rest of a firmware update was not installed",
              {"written", plan->installing}, {"target", plan->target}, {"step", plan->step},
              {"total", plan->total});
}

// --- Jobs and letting go ------------------------------------------------------------------------

std::uint64_t DeviceController::current_job() const {
    return std::visit(
        [](const auto& state) -> std::uint64_t {
            if constexpr (requires { state.job.id; }) {
                return state.job.id;
            } else {
                return 0;
            }
        },
        state_->value);
}

bool DeviceController::end_job(std::uint64_t job, std::optional<client::Transport>& link) {
    if (job == 0 || job != current_job()) {
        jobs_->letting_go.ended(job, std::move(link));
        link.reset();
        return false;
    }
    std::visit(
        [](auto& state) {
            if constexpr (requires { state.job.arrivals; }) {
                if (state.job.arrivals) state.job.arrivals->close();
            }
        },
        state_->value);
    return true;
}

bool DeviceController::let_go(PageState next) {
    LettingGo& letting_go = jobs_->letting_go;
    const bool let_go = std::visit(
        [&](auto& state) {
            using S = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<S, page::Connected>) {
                letting_go.let_go(std::move(state.link));
            } else if constexpr (page::writing<S>) {
                return false;  // a job that may be writing has no let-go
            } else if constexpr (requires { state.job; }) {
                letting_go.let_go(state.job);
            }
            return true;
        },
        state_->value);
    if (!let_go) return false;
    state_->value = std::move(next.value);
    return true;
}

// --- Devices and hot-plug -----------------------------------------------------------------------

void DeviceController::on_devices_listed() {
    if (auto page = all_devices()) page->on_devices_changed(devices());
    changed();
}

void DeviceController::on_device_removed(std::uint64_t device_id) {
    const ConnectedDevice* connected = connected_device();
    if (!connected || connected->usb.info.id != device_id) return;
    if (auto* step = state_->get<page::Step>()) {
        // A step that has written nothing yet ends at once; a write reports its own failure. The
        // task holds the link until it ends, and the busy phase stays until then.
        step->device.reset();
        if (std::holds_alternative<phase::Downloading>(step->phase)) step->job.stop.cancel();
        changed();
        return;
    }
    if (auto* back = state_->get<page::Back>()) {
        // An update between two steps is stopped; the plan stays for Connect.
        let_go(PageState{page::PlanWaiting{back->done, std::nullopt}});
        changed();
        return;
    }
    FirmwarePhase shown = phase();
    // A request is stopped. A failure stays: the user must still read why the last attempt ended.
    page::NoDevice next;
    if (auto* failed = std::get_if<phase::Failed>(&shown)) next.shown = std::move(*failed);
    let_go(PageState{std::move(next)});
    changed();
}

void DeviceController::on_device_arrived(const client::UsbDevice& device) {
    // Only the chosen device's return goes to the task that waits for it: another Korvane
    // plugged in meanwhile must not end the wait for the one that is restarting.
    const bool chosen = chosen_address_ && chosen_address_->matches(device);
    auto* restarting = state_->get<page::Restarting>();
    if (chosen && restarting && !restarting->reopening && restarting->job.arrivals) {
        restarting->job.arrivals->arrived(device);
    }
}

void DeviceController::connect_device(std::size_t row) {
    if (!device_choice_enabled()) return;
    const std::vector<client::UsbDevice>& listed = devices();
    if (row == listed.size()) {
        log_unfinished_plan();
        choose_all_devices();
        return;
    }
    if (row > listed.size()) return;
    const client::UsbDevice& entry = listed[row];
    if (const ConnectedDevice* connected = connected_device();
        connected && connected->usb.info.id == entry.info.id) {
        return;
    }
    // The device of a pending plan, back again, goes on with it; another device drops it.
    std::optional<PendingUpdate> plan = pending_update();
    if (!chosen_address_ || !chosen_address_->matches(entry)) {
        log_unfinished_plan();
        plan.reset();
    }
    chosen_address_ = client::DeviceAddress::from_usb(entry);
    // A request for the device left behind ends with it; its answer is dropped. The new open
    // waits until that device is free.
    if (plan) {
        let_go(PageState{page::PlanWaiting{*plan, std::nullopt}});
    } else {
        let_go(PageState{page::NoDevice{}});
    }
    open_chosen_device(true);
}

// --- The all-devices page -----------------------------------------------------------------------

void DeviceController::choose_all_devices() {
    if (state_->is<page::AllDevicesChosen>()) return;
    // The page lists the devices once the one let go here is free.
    if (!let_go(PageState{page::NoDevice{}})) return;

    AllDevicesContext context;
    context.runtime = &jobs_->runtime;
    context.ui = ui_;
    context.usb = jobs_->hardware.usb;
    context.client = jobs_->client;
    context.releases_base_url = releases_base_url_;
    context.channel = channel_;
    context.bootloader = jobs_->bootloader;
    context.clock = jobs_->clock;
    page::AllDevicesChosen chosen{AllDevices::create(std::move(context)), Subscription()};
    chosen.subscription = chosen.page->observe([owner = weak()] {
        if (auto self = owner.lock()) self->changed();
    });
    std::shared_ptr<AllDevices> all = chosen.page;
    state_->value = std::move(chosen);
    all->refresh(jobs_->letting_go.under_way());
    changed();
}

std::size_t DeviceController::all_devices_updates() const {
    auto page = all_devices();
    return page ? page->running_updates() : 0;
}

bool DeviceController::all_devices_idle() const {
    auto page = all_devices();
    return !page || page->idle();
}

// --- Opening ------------------------------------------------------------------------------------

void DeviceController::open_chosen_device(bool report_not_found) {
    if (auto* waiting = state_->get<page::PlanWaiting>()) {
        // Between two steps: the update goes on once the chosen device is open again.
        PendingUpdate written = waiting->plan;
        start_update(UpdateOrigin{jobs_->start_job(true), update_start::Reopen{std::move(written)},
                                  report_not_found});
        changed();
        return;
    }
    if (open_may_start(state_->value)) start_open(report_not_found, false);
}

void DeviceController::start_open(bool report_not_found, bool exact) {
    std::vector<rt::CancellationToken> after = jobs_->letting_go.under_way();
    Job job = jobs_->start_job(false);
    const std::uint64_t id = job.id;
    const rt::CancellationToken stop = job.stop;
    state_->value = page::Opening{std::move(job)};
    changed();

    run_job(
        jobs_->runtime, ui_, weak(),
        open_job(jobs_->access(), std::move(after), chosen_address_, exact, report_not_found, stop),
        [id](DeviceController& self, rt::TaskResult<OpenEnd> result) {
            self.on_open_ended(id, OpenEnded{std::move(result)});
        });
}

void DeviceController::on_open_ended(std::uint64_t job, OpenEnded opened) {
    std::optional<client::Transport> link;
    if (opened.value) {
        if (auto* device = std::get_if<client::OpenedDevice>(&*opened.value)) {
            link = std::move(device->transport);
        }
    }
    // A stopped open (another device chosen meanwhile) closes whatever it still brings.
    if (end_job(job, link)) apply_opened(std::move(opened), std::move(link));
    changed();
}

// The device an open or a restart brought: Connected, with the link it brought, its check and
// its Wi-Fi read, or NotConnected saying why not.
void DeviceController::apply_opened(OpenEnded opened, std::optional<client::Transport> link) {
    auto& result = opened.value;
    if (!result) {
        KLOG_WARN(kTarget, "Could not open the device", {"error", result.error().text()});
        state_->value = page::NoDevice{result.error().text(), phase::Idle{}};
        return;
    }
    if (auto* device = std::get_if<client::OpenedDevice>(&*result)) {
        chosen_address_ = client::DeviceAddress::from_usb(device->device);
        state_->value = page::Connected{
            device_connected(device->device, device->firmware, device->bootloader_mac),
            std::move(*link), phase::Idle{}};
        check_for_updates();
        network_.read_on_connect();
    } else if (auto* several = std::get_if<client::Choose>(&*result)) {
        devices_->replace(std::move(several->devices));
        state_->value = page::NoDevice{};
    } else {
        NotOpened& why = std::get<NotOpened>(*result);
        if (why.failed) KLOG_WARN(kTarget, "Could not open the device", {"error", *why.message});
        state_->value = page::NoDevice{std::move(why.message), phase::Idle{}};
    }
}

// --- Closing, restarting, retrying --------------------------------------------------------------

void DeviceController::disconnect_device() {
    const bool connected =
        state_->is<page::Connected>() || state_->is<page::Requesting>() || state_->is<page::Back>();
    if (!connected) return;
    KLOG_INFO(kTarget, "Device disconnected");
    // A request, or an update between two steps, that holds the link is stopped; its answer is
    // dropped and its link shut down.
    log_unfinished_plan();
    let_go(PageState{page::NoDevice{}});
    changed();
}

void DeviceController::restart_and_reopen() {
    auto* connected = state_->get<page::Connected>();
    if (!connected || !chosen_address_) return;
    client::Transport link = std::move(connected->link);
    Job job = jobs_->start_job(true);
    const std::uint64_t id = job.id;
    const rt::CancellationToken stop = job.stop;
    auto arrivals = job.arrivals;
    state_->value = page::Restarting{std::move(job), std::nullopt, false};
    changed();

    run_job_with_progress<UpdateStatus>(
        jobs_->runtime, ui_, weak(),
        [&](Progress<UpdateStatus> progress) {
            return restart_now_job(jobs_->access(), *chosen_address_, std::move(link),
                                   std::move(arrivals), std::move(progress), stop);
        },
        [id](DeviceController& self, UpdateStatus status) {
            self.on_status(id, StatusReport{JobStatus(std::move(status))});
        },
        [id](DeviceController& self, rt::TaskResult<OpenEnd> result) {
            self.on_open_ended(id, OpenEnded{std::move(result)});
        });
}

void DeviceController::retry_after_failure() {
    if (state_->is<page::BootModeFailure>()) {
        retry_bootloader_from_boot_mode();
        return;
    }
    retry_ordinary();
}

void DeviceController::retry_ordinary() {
    // While a device request holds the link the device is still connected: check again rather
    // than reopen a device that is claimed.
    if (state_->is<page::Connected>() || state_->is<page::Requesting>()) {
        check_for_updates();
        return;
    }
    // Retry is about the device whose attempt failed: another board plugged in meanwhile is
    // never opened in its place (it is not found instead).
    if (open_may_start(state_->value)) start_open(true, chosen_address_.has_value());
}

// --- The channel --------------------------------------------------------------------------------

bool DeviceController::change_channel(Channel channel) {
    if (update_running()) return false;
    // An update between two steps is told it once its check answers (on_between_steps).
    channel_ = channel;
    if (auto page = all_devices()) {
        page->set_channel(channel);
    } else if (state_->is<page::Connected>() || state_->is<page::Requesting>()) {
        // Also while a device request holds the link: the check needs only what the open read,
        // and without a new check the old one's result would be dropped for its channel.
        check_for_updates();
    }
    changed();
    return true;
}

}  // namespace korvane::app
