// The DeviceController's firmware: the check on the chosen channel, and the update task that
// installs a plan step by step across the device's restarts, each step verified once the device is
// back.

#include <fmt/format.h>

#include <utility>

#include "device_controller_jobs.hpp"
#include "device_controller_state.hpp"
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

// Between two steps, once the device the page let go is free: the restarted device opened again.
rt::Async<OpenedAgain> reopen(DeviceAccess access, std::vector<rt::CancellationToken> after,
                              client::DeviceAddress identity, bool report_not_found,
                              Progress<UpdateStatus> progress, rt::CancellationToken stop) {
    co_await await_let_goes(std::move(after), access.clock);
    progress(UpdateStatus(update_status::Reopening{}));
    auto opening = open_within(access, std::move(identity), true, kOpenTimeout, std::move(stop));
    co_return opened_again(co_await std::move(opening), report_not_found);
}

// A busy phase has no place on a connected device's page: it shows as Idle.
page::ResultPhase result_phase(FirmwarePhase phase) {
    return std::visit(
        [](auto& p) -> page::ResultPhase {
            if constexpr (std::is_constructible_v<page::ResultPhase, decltype(p)>) {
                return std::move(p);
            } else {
                return phase::Idle{};
            }
        },
        phase);
}

ConnectedDevice connected(const client::OpenedDevice& device) {
    return ConnectedDevice{device.firmware, device.device, device.bootloader_mac};
}

}  // namespace

// --- The check ----------------------------------------------------------------------------------

void DeviceController::check_for_updates() {
    // Only a connected device whose link no update holds: between two steps the update task asks
    // for what comes next itself, and a running step keeps its phase (the close guard reads it).
    page::ResultPhase* shown = nullptr;
    std::uint64_t* check = nullptr;
    if (auto* connected = state_->get<page::Connected>()) {
        shown = &connected->phase;
        check = &connected->check;
    } else if (auto* requesting = state_->get<page::Requesting>()) {
        shown = &requesting->phase;
        check = &requesting->check;
    } else {
        return;
    }
    releases::DeviceFirmware firmware = connected_device()->firmware;
    std::string version = firmware.version;
    *shown = phase::Checking{};
    const std::uint64_t id = *check = jobs_->next_id();
    changed();

    Channel channel = channel_;
    run_job(
        jobs_->runtime, ui_, weak(),
        releases::check_firmware(*jobs_->client, std::move(firmware), channel, releases_base_url_),
        [id, channel, version](DeviceController& self, auto outcome) {
            self.on_check_ended(id, CheckEnded{std::move(outcome), channel, version});
        });
}

void DeviceController::on_check_ended(std::uint64_t check, CheckEnded result) {
    // Only the newest check, for the device still connected, on the channel still chosen, while
    // the page still waits for it.
    page::ResultPhase* shown = nullptr;
    if (auto* connected = state_->get<page::Connected>(); connected && connected->check == check) {
        shown = &connected->phase;
    } else if (auto* requesting = state_->get<page::Requesting>();
               requesting && requesting->check == check) {
        shown = &requesting->phase;
    }
    if (!shown || channel_ != result.channel || !std::holds_alternative<phase::Checking>(*shown)) {
        return;
    }
    CheckAnswer outcome = std::unexpected(std::string());
    if (auto error = failure_text(result.outcome)) {
        outcome = std::unexpected(std::move(*error));
    } else {
        outcome = std::move(**result.outcome);
    }
    *shown = result_phase(checked_phase(std::move(outcome), result.channel, result.firmware));
    changed();
}

// --- The update task ----------------------------------------------------------------------------

void DeviceController::start_firmware_update(std::vector<releases::Release> plan,
                                             std::size_t index) {
    // A stale click (a second one before the page redraws, or one for a device that is gone)
    // changes nothing.
    auto* connected = state_->get<page::Connected>();
    if (plan.empty() || !connected) return;
    client::OpenedDevice device{connected->device.usb, connected->device.firmware,
                                std::move(connected->link), connected->device.bootloader_offer};
    start_update(UpdateOrigin{jobs_->start_job(true),
                              update_start::Write{std::move(device), std::move(plan), index}});
    changed();
}

// The one way into an update: the page shows the step the task starts with (its first write, or
// the reopen of the step written last), and the task holds the link until its end.
void DeviceController::start_update(UpdateOrigin origin) {
    Job job = origin.job;
    if (auto* write = std::get_if<update_start::Write>(&origin.start)) {
        state_->value = page::Step{WritingJob{job.id, job.stop, job.arrivals},
                                   step_of(write->plan, write->done), phase::Downloading{0.0f},
                                   connected(write->device)};
    } else {
        state_->value =
            page::Restarting{job, std::get<update_start::Reopen>(origin.start).written, true};
    }
    const std::uint64_t id = job.id;
    const rt::CancellationToken stop = job.stop;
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
            route.restart = [access = jobs_->access(), identity = *chosen_address_,
                             after = jobs_->letting_go.under_way(), arrivals = job.arrivals,
                             report_not_found = origin.report_not_found, progress,
                             stop](std::optional<client::Transport> link, usb::DeviceId) {
                if (!link) return reopen(access, after, identity, report_not_found, progress, stop);
                return restart_and_wait(access, identity, std::move(*link), arrivals, progress,
                                        stop);
            };
            route.next = [client = *jobs_->client, base = releases_base_url_,
                          channel = jobs_->channel, progress,
                          stop](const client::OpenedDevice& device, const PendingUpdate& done) {
                return check_next(client, base, channel, device.firmware, done, progress, stop);
            };
            route.progress = progress;
            route.stop = stop;
            return run_update(std::move(route), std::move(origin.start));
        },
        [id](DeviceController& self, UpdateStatus status) {
            self.on_status(id, StatusReport{JobStatus(std::move(status))});
        },
        [id](DeviceController& self, rt::TaskResult<UpdateEnd> result) {
            self.on_update_ended(id, UpdateEnded{std::move(result)});
        });
}

void DeviceController::on_status(std::uint64_t job, StatusReport report) {
    if (job == 0 || job != current_job()) return;
    if (auto* step = std::get_if<BootloaderStep>(&report.status)) {
        if (auto* update = state_->get<page::Bootloader>()) update->step = *step;
        changed();
        return;
    }
    UpdateStatus& status = std::get<UpdateStatus>(report.status);
    if (auto* installing = std::get_if<update_status::Installing>(&status)) {
        page::StepPhase step_phase = phase::Downloading{0.0f};
        std::visit(
            [&](auto& p) {
                if constexpr (std::is_constructible_v<page::StepPhase, decltype(p)>) {
                    step_phase = std::move(p);
                }
            },
            installing->phase);
        if (auto* step = state_->get<page::Step>()) {
            step->step = installing->step;
            step->phase = std::move(step_phase);
        } else if (auto* back = state_->get<page::Back>()) {
            Job held = back->job;
            ConnectedDevice device = std::move(back->device);
            state_->value = page::Step{WritingJob{held.id, held.stop, held.arrivals},
                                       installing->step, std::move(step_phase), std::move(device)};
        }
    } else if (auto* told = std::get_if<update_status::Restarting>(&status)) {
        if (auto* step = state_->get<page::Step>()) {
            Job held{step->job.id, step->job.stop, step->job.arrivals};
            state_->value = page::Restarting{std::move(held), told->step, false};
        }
    } else if (std::holds_alternative<update_status::Reopening>(status)) {
        // The device is back (or, between two steps, asked for) and being opened.
        if (auto* restarting = state_->get<page::Restarting>()) restarting->reopening = true;
        if (auto* written = state_->get<page::Bootloader>()) written->step.reset();
    } else if (auto* back = std::get_if<update_status::Reopened>(&status)) {
        auto* restarting = state_->get<page::Restarting>();
        if (!restarting || !restarting->plan) return;
        chosen_address_ = client::DeviceAddress::from_usb(back->device);
        ConnectedDevice device =
            device_connected(back->device, back->firmware, back->bootloader_mac);
        state_->value =
            page::Back{std::move(restarting->job), *restarting->plan, std::move(device), false};
    } else if (auto* back_again = state_->get<page::Back>()) {
        back_again->checking = true;
    }
    changed();
}

void DeviceController::on_update_ended(std::uint64_t job, UpdateEnded ended) {
    auto& result = ended.value;
    // The link an end hands back, if any.
    std::optional<client::Transport> link;
    if (result) {
        if (auto* failed = std::get_if<update_end::StepFailed>(&*result)) {
            link = std::move(failed->link);
        } else if (auto* not_taken = std::get_if<update_end::NotTaken>(&*result)) {
            link = std::move(not_taken->device.transport);
        } else if (auto* stopped_at = std::get_if<update_end::NoFurtherStep>(&*result)) {
            link = std::move(stopped_at->device.transport);
        }
    }
    // An update the page let go (Disconnect, an unplug between two steps) is over already.
    if (!end_job(job, link)) {
        changed();
        return;
    }
    const std::optional<PendingUpdate> plan = pending_update();
    const ConnectedDevice* shown = connected_device();
    std::optional<ConnectedDevice> device;
    if (shown) device = *shown;

    if (!result) {
        state_->value = page::NoDevice{
            std::nullopt, phase::Failed{fmt::format("Update failed: {}", result.error().text())}};
    } else if (std::holds_alternative<update_end::Stopped>(*result)) {
        // Only an unplug stops a step: it ended before anything was written.
        state_->value = page::NoDevice{
            std::nullopt, phase::Failed{fmt::format("Update failed: {}", kDeviceUnplugged)}};
    } else if (auto* updated = std::get_if<update_end::Updated>(&*result)) {
        KLOG_INFO(kTarget, "Device disconnected after its update");
        state_->value = page::NoDevice{std::nullopt, phase::Updated{std::move(updated->version)}};
    } else if (auto* failed = std::get_if<update_end::StepFailed>(&*result)) {
        phase::Failed why{fmt::format("Update failed: {}", failed->error)};
        // The link comes back only to the device still shown; one unplugged meanwhile is closed.
        if (device && link) {
            state_->value = page::Connected{std::move(*device), std::move(*link), std::move(why)};
        } else {
            if (link) jobs_->letting_go.let_go(std::move(*link));
            state_->value = page::NoDevice{std::nullopt, std::move(why)};
        }
    } else if (auto* not_back = std::get_if<update_end::NotBack>(&*result)) {
        // The plan stays: Connect goes on with it.
        NotOpened& why = not_back->why;
        if (why.failed) KLOG_WARN(kTarget, "Could not open the device", {"error", *why.message});
        if (plan) {
            state_->value = page::PlanWaiting{*plan, std::move(why.message)};
        } else {
            state_->value = page::NoDevice{std::move(why.message), phase::Idle{}};
        }
    } else if (auto* not_taken = std::get_if<update_end::NotTaken>(&*result)) {
        KLOG_ERROR(kTarget, "A firmware update didn't take",
                   {"running", not_taken->device.firmware.version},
                   {"installed", plan ? plan->installing : std::string()});
        // The device stays connected, and its Wi-Fi settings are read.
        state_->value = page::Connected{connected(not_taken->device), std::move(*link),
                                        phase::Failed{std::move(not_taken->error)}};
        network_.read_on_connect();
    } else {
        auto& at_end = std::get<update_end::NoFurtherStep>(*result);
        state_->value = page::Connected{connected(at_end.device), std::move(*link),
                                        result_phase(std::move(at_end.phase))};
    }
    changed();
}

}  // namespace korvane::app
