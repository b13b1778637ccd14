// The DeviceController's firmware: the check on the chosen channel, and the update task that
// installs a plan step by step across the device's restarts, each step verified once the device is
// back.

#include <fmt/format.h>

#include <utility>

#include "device_controller_jobs.hpp"
#include "jobs.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;

using CheckAnswer = std::expected<releases::UpdateCheck, std::string>;

// The phase a check's outcome gives the page, logged as the check's result.
FirmwarePhase checked_phase(CheckAnswer outcome, Channel checked_on, const std::string& firmware) {
    const std::string_view channel = channel_name(checked_on);
    if (!outcome) {
        KLOG_WARN(kTarget, "Could not check for firmware updates", {"channel", channel},
                  {"firmware", firmware}, {"error", outcome.error()});
        return phase::Failed{fmt::format("Could not check for updates: {}", outcome.error())};
    }
    auto& check = outcome->value;
    if (auto* none = std::get_if<releases::UpdateCheck::Unavailable>(&check)) {
        KLOG_WARN(kTarget, "Firmware update unavailable", {"channel", channel},
                  {"firmware", firmware}, {"reason", releases::text(none->reason)});
        return phase::Unavailable{unavailable_text(none->reason)};
    }
    if (auto* current = std::get_if<releases::UpdateCheck::UpToDate>(&check)) {
        if (current->ahead_of) {
            KLOG_INFO(kTarget, "Firmware up to date", {"channel", channel}, {"firmware", firmware},
                      {"ahead_of", *current->ahead_of});
        } else {
            KLOG_INFO(kTarget, "Firmware up to date", {"channel", channel}, {"firmware", firmware});
        }
        return phase::UpToDate{current->ahead_of};
    }
    auto& steps = std::get<releases::UpdateCheck::Available>(check).steps;
    KLOG_INFO(kTarget, "Firmware update available", {"channel", channel}, {"firmware", firmware},
              {"to", steps.empty() ? std::string() : steps.back().version},
              {"steps", steps.size()});
    return phase::Available{std::move(steps)};
}

// After a verified step: the check on the page's channel, whose plan continues the update when it
// still ends at the update's target. The answer is taken for the channel in force when it comes:
// a channel changed while the check ran is asked again.
rt::Async<NextSteps> check_next(http::Client client, std::string releases_base_url,
                                std::shared_ptr<std::atomic<Channel>> page_channel,
                                releases::DeviceFirmware firmware, PendingUpdate done,
                                Progress<UpdateStatus> progress, rt::CancellationToken stop) {
    progress(UpdateStatus(update_status::Checking{}));
    const std::string version = firmware.version;
    NextSteps next;
    Channel channel = page_channel->load();
    std::optional<std::expected<releases::UpdateCheck, releases::UpdateError>> answer;
    for (;;) {
        auto checking = releases::check_firmware(client, firmware, channel, releases_base_url);
        auto first =
            co_await rt::first_of(std::move(checking), stop.cancelled(), rt::Order::InOrder);
        if (first.index() == 1) co_return next;  // stopped
        const Channel now = page_channel->load();
        if (now == channel) {
            answer = std::move(std::get<0>(first));
            break;
        }
        channel = now;
    }
    auto& checked = *answer;
    CheckAnswer outcome = std::unexpected(std::string());
    if (checked) {
        outcome = std::move(*checked);
    } else {
        outcome = std::unexpected(checked.error().text());
    }
    next.phase = checked_phase(std::move(outcome), channel, version);
    if (auto* available = std::get_if<phase::Available>(&next.phase)) {
        auto& steps = available->steps;
        if (done.step < done.total && !steps.empty() && steps.back().version == done.target) {
            next.steps = std::move(steps);
        }
    }
    co_return next;
}

// A step of the Device page, inside a span of its own with its place in the whole update.
rt::Async<std::expected<void, std::string>> page_step(http::Client client, client::Transport& link,
                                                      releases::Release release, PendingUpdate step,
                                                      client::UsbDevice device, std::string from,
                                                      PhaseSink progress,
                                                      rt::CancellationToken stop) {
    log::Fields fields;
    fields.emplace_back("device", device_id_text(device));
    fields.emplace_back("from", std::move(from));
    fields.emplace_back("to", release.version);
    fields.emplace_back("step", step.step);
    fields.emplace_back("total", step.total);
    log::Span span =
        log::Span::open(log::Level::Info, kTarget, "firmware_update", std::move(fields));
    auto entered = span.enter();
    auto installing = install_firmware(client, link, release, progress, &stop);
    auto installed = co_await std::move(installing);
    if (installed) {
        KLOG_INFO(kTarget, "Firmware update written");
    } else {
        KLOG_ERROR(kTarget, "Firmware update failed", {"error", installed.error()});
    }
    co_return installed;
}

// The Device page's update task: on the open device, or after opening it again first.
rt::Async<UpdateEnd> page_update(UpdateRoute route, DeviceAccess access,
                                 std::vector<rt::CancellationToken> after,
                                 client::DeviceAddress identity,
                                 std::optional<client::OpenedDevice> device,
                                 std::vector<releases::Release> plan, std::uint64_t done,
                                 std::optional<PendingUpdate> pending, bool report_not_found) {
    if (device) {
        auto updating = run_update(std::move(route), std::move(*device), std::move(plan), done);
        co_return co_await std::move(updating);
    }
    co_await await_releases(std::move(after), access.clock);
    route.progress(UpdateStatus(update_status::Reopening{}));
    auto opening = open_within(access, std::move(identity), true, kOpenTimeout, route.stop);
    ReopenResult back = reopen_result(co_await std::move(opening), report_not_found);
    if (route.stop.is_cancelled()) {
        if (back) co_await client::shutdown_transport(back->transport);
        co_return UpdateEnd(update_end::Stopped{});
    }
    if (!back) {
        update_end::NotBack not_back{std::move(back.error())};
        co_return UpdateEnd(std::move(not_back));
    }
    auto going_on = continue_update(std::move(route), std::move(*back), std::move(*pending));
    co_return co_await std::move(going_on);
}

}  // namespace

// --- The check ----------------------------------------------------------------------------------

void DeviceController::check_for_updates() {
    StateCheck check(*this);
    // A running step keeps its phase: the close guard reads it.
    const ConnectedDevice* device = device_state_.device();
    if (!device || is_busy(phase_)) return;
    // Between two steps the update task asks for what comes next itself: a check of the page's
    // would land over its plan.
    if (jobs_->link.holder() == DeviceLink::Holder::Update) return;
    releases::DeviceFirmware firmware = device->firmware;
    std::string version = firmware.version;
    set_phase(phase::Checking{});
    changed();

    std::uint64_t generation = ++check_generation_;
    Channel channel = channel_;
    run_job(
        jobs_->runtime, ui_, weak(),
        releases::check_firmware(*jobs_->client, std::move(firmware), channel, releases_base_url_),
        [generation, channel, version](DeviceController& self, auto outcome) {
            self.on_check_result(generation, CheckResult{std::move(outcome), channel, version});
        });
}

void DeviceController::on_check_result(std::uint64_t generation, CheckResult result) {
    StateCheck check(*this);
    // Only the newest check, for the device still connected, on the channel still chosen, while
    // the page still waits for it.
    if (generation != check_generation_ || !device_state_.connected()) return;
    if (channel_ != result.channel || !std::holds_alternative<phase::Checking>(phase_)) return;
    CheckAnswer outcome = std::unexpected(std::string());
    if (auto error = failure_text(result.outcome)) {
        outcome = std::unexpected(std::move(*error));
    } else {
        outcome = std::move(**result.outcome);
    }
    set_phase(checked_phase(std::move(outcome), result.channel, result.firmware));
    changed();
}

// --- The update task ----------------------------------------------------------------------------

void DeviceController::start_firmware_update(std::vector<releases::Release> plan,
                                             std::size_t index) {
    StateCheck check(*this);
    // A stale click (a second one before the page redraws, or one for a device that is gone)
    // changes nothing.
    const ConnectedDevice* connected = device_state_.device();
    if (plan.empty() || !connected || !requests_allowed()) return;
    UpdateStart start{jobs_->link.lend(DeviceLink::Holder::Update)};
    client::OpenedDevice device{connected->usb, connected->firmware,
                                std::move(*start.lease.transport), connected->bootloader_offer};
    start.lease.transport.reset();
    start.device = std::move(device);
    pending_update_ = step_of(plan, index);
    start.plan = std::move(plan);
    start.index = index;
    set_phase(phase::Downloading{0.0f});
    start_update(std::move(start));
    changed();
}

void DeviceController::start_update(UpdateStart start) {
    const std::uint64_t id = start.lease.id;
    const rt::CancellationToken stop = start.lease.stop;
    std::vector<rt::CancellationToken> after = jobs_->link.releases();
    auto arrivals = jobs_->follow_arrivals(id);
    run_job_with_progress<UpdateStatus>(
        jobs_->runtime, ui_, weak(),
        [&](Progress<UpdateStatus> progress) {
            UpdateRoute route;
            route.write = [client = *jobs_->client, stop](
                              client::Transport& link, const releases::Release& release,
                              const PendingUpdate& step, const client::OpenedDevice& device,
                              PhaseSink sink) {
                return page_step(client, link, release, step, device.device,
                                 device.firmware.version, std::move(sink), stop);
            };
            route.restart = [access = jobs_->access(), identity = *chosen_address_, arrivals,
                             progress, stop](client::Transport link, usb::DeviceId) {
                return restart_and_wait(access, identity, std::move(link), arrivals, progress,
                                        stop);
            };
            route.next = [client = *jobs_->client, base = releases_base_url_,
                          channel = jobs_->channel, progress,
                          stop](const client::OpenedDevice& device, const PendingUpdate& done) {
                return check_next(client, base, channel, device.firmware, done, progress, stop);
            };
            route.progress = progress;
            route.stop = stop;
            return page_update(std::move(route), jobs_->access(), std::move(after),
                               *chosen_address_, std::move(start.device), std::move(start.plan),
                               start.index, std::move(start.pending), start.report_not_found);
        },
        [id](DeviceController& self, UpdateStatus status) {
            self.on_update_status(id, UpdateReport{std::move(status)});
        },
        [id](DeviceController& self, rt::TaskResult<UpdateEnd> result) {
            self.on_update_ended(id, UpdateEnded{std::move(result)});
        });
}

void DeviceController::on_update_status(std::uint64_t lease, UpdateReport report) {
    StateCheck check(*this);
    if (!jobs_->link.lent_under(lease)) return;
    UpdateStatus& status = report.status;
    if (auto* installing = std::get_if<update_status::Installing>(&status)) {
        pending_update_ = installing->step;
        set_phase(std::move(installing->phase));
    } else if (std::holds_alternative<update_status::Restarting>(status)) {
        device_state_ = DeviceState{DeviceState::Restarting{}};
        set_phase(phase::Idle{});
    } else if (std::holds_alternative<update_status::Reopening>(status)) {
        device_state_ = DeviceState{DeviceState::Connecting{}};
    } else if (auto* back = std::get_if<update_status::Reopened>(&status)) {
        const auto& firmware = back->firmware;
        if (firmware.hardware_revision) {
            KLOG_INFO(kTarget, "Device connected", {"device", device_id_text(back->device)},
                      {"firmware", firmware.version}, {"hardware", *firmware.hardware_revision});
        } else {
            KLOG_INFO(kTarget, "Device connected", {"device", device_id_text(back->device)},
                      {"firmware", firmware.version});
        }
        chosen_address_ = client::DeviceAddress::from_usb(back->device);
        ConnectedDevice device{back->firmware, back->device, back->bootloader_mac};
        device_state_ = DeviceState{DeviceState::Connected{std::move(device)}};
    } else {
        set_phase(phase::Checking{});
    }
    changed();
}

void DeviceController::on_update_ended(std::uint64_t lease, UpdateEnded ended) {
    StateCheck check(*this);
    auto& result = ended.value;
    // The link an end hands back, if any, and the device it belongs to.
    std::optional<client::Transport> link;
    std::optional<ConnectedDevice> device;
    if (result) {
        if (auto* failed = std::get_if<update_end::StepFailed>(&*result)) {
            link = std::move(failed->link);
        } else if (auto* not_taken = std::get_if<update_end::NotTaken>(&*result)) {
            link = std::move(not_taken->device.transport);
        } else if (auto* stopped_at = std::get_if<update_end::Ended>(&*result)) {
            link = std::move(stopped_at->device.transport);
        }
    }
    // An update the page let go (Disconnect, an unplug between two steps) is over already.
    if (!end_job(lease, std::move(link))) {
        changed();
        return;
    }

    if (!result) {
        device_state_ = DeviceState{DeviceState::NotConnected{}};
        pending_update_.reset();
        set_phase(phase::Failed{fmt::format("Update failed: {}", result.error().text())});
    } else if (std::holds_alternative<update_end::Stopped>(*result)) {
        // Only an unplug stops a step: it ended before anything was written.
        pending_update_.reset();
        set_phase(phase::Failed{fmt::format("Update failed: {}", kDeviceUnplugged)});
    } else if (auto* updated = std::get_if<update_end::Updated>(&*result)) {
        pending_update_.reset();
        set_phase(phase::Updated{std::move(updated->version)});
        KLOG_INFO(kTarget, "Device disconnected after its update");
        device_state_ = DeviceState{DeviceState::NotConnected{}};
    } else if (std::holds_alternative<update_end::StepFailed>(*result)) {
        pending_update_.reset();
        set_phase(phase::Failed{
            fmt::format("Update failed: {}", std::get<update_end::StepFailed>(*result).error)});
        // The link comes back only to the device still shown; one unplugged meanwhile is closed.
        if (!device_state_.connected()) jobs_->link.let_go();
    } else if (auto* not_back = std::get_if<update_end::NotBack>(&*result)) {
        // The plan stays: Connect goes on with it.
        NotOpened& why = not_back->why;
        if (why.failed) KLOG_WARN(kTarget, "Could not open the device", {"error", *why.message});
        device_state_ = DeviceState{DeviceState::NotConnected{std::move(why.message)}};
        set_phase(phase::Idle{});
    } else if (auto* not_taken = std::get_if<update_end::NotTaken>(&*result)) {
        KLOG_ERROR(kTarget, "A firmware update didn't take",
                   {"running", not_taken->device.firmware.version},
                   {"installed", pending_update_ ? pending_update_->installing : std::string()});
        pending_update_.reset();
        set_phase(phase::Failed{std::move(not_taken->error)});
        // The device stays connected, and its Wi-Fi settings are read.
        network_.read_on_connect();
    } else {
        pending_update_.reset();
        set_phase(std::move(std::get<update_end::Ended>(*result).phase));
    }
    changed();
}

}  // namespace korvane::app
