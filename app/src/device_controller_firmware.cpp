// The DeviceController's firmware: the check on the chosen channel, and the update task that
// installs a plan step by step across the device's restarts, each step verified once the device is
// back.

#include <fmt/format.h>

#include <functional>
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

using CheckResult = std::expected<releases::UpdateCheck, releases::UpdateError>;

// The plan a check's answer continues an update with, once `done` is verified: the channel's,
// while it still ends at the update's target and the update has steps left; none otherwise.
const std::vector<releases::Release>* continuing(const CheckResult& answer,
                                                 const PendingUpdate& done) {
    if (!answer || done.step >= done.total) return nullptr;
    auto* available = std::get_if<releases::UpdateCheck::Available>(&answer->value);
    if (!available || available->steps.empty() || available->steps.back().version != done.target)
        return nullptr;
    return &available->steps;
}

// After a verified step: the check on the channel, and the page's word on its answer. Until the
// page has answered, it may still let the update go (Disconnect, an unplug, the window closing)
// or choose another channel, so the task asks it and waits; from its word on, the step it
// offered is the page's to show and nothing lets it go. An answer for a channel the page no
// longer holds is asked again on the page's, which the later steps ask on too. None: the page
// let the update go.
rt::Async<std::optional<NextSteps>> check_next(http::Client client, std::string releases_base_url,
                                               std::shared_ptr<Channel> channel,
                                               releases::DeviceFirmware firmware,
                                               PendingUpdate done, Progress<UpdateStatus> progress,
                                               std::function<void(BetweenSteps)> ask,
                                               rt::CancellationToken stop) {
    const std::string version = firmware.version;
    for (;;) {
        progress(UpdateStatus(update_status::Checking{}));
        auto checking = releases::check_firmware(client, firmware, *channel, releases_base_url);
        auto checked =
            co_await rt::first_of(std::move(checking), stop.cancelled(), rt::Order::InOrder);
        if (checked.index() == 1) co_return std::nullopt;
        CheckResult answer = std::move(std::get<0>(checked));

        const std::vector<releases::Release>* plan = continuing(answer, done);
        std::optional<PendingUpdate> next_step;
        if (plan) next_step = step_of(*plan, done.step);
        auto [word, worded] = rt::oneshot<PageWord>();
        ask(BetweenSteps{*channel, next_step,
                         std::make_shared<rt::OneshotSender<PageWord>>(std::move(word))});
        auto answered = co_await rt::first_of(worded.recv(), stop.cancelled(), rt::Order::InOrder);
        if (answered.index() == 1 || !std::get<0>(answered)) co_return std::nullopt;
        if (auto* again = std::get_if<word::CheckAgain>(&*std::get<0>(answered))) {
            *channel = again->channel;
            continue;
        }

        CheckAnswer outcome = answer ? CheckAnswer(std::move(*answer))
                                     : CheckAnswer(std::unexpected(answer.error().text()));
        NextSteps next;
        next.phase = checked_phase(std::move(outcome), *channel, version);
        if (next_step) next.steps = std::move(std::get<phase::Available>(next.phase).steps);
        co_return next;
    }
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
            // The channel the checks between two steps ask on: the page's when the update
            // started, then the one its word names.
            route.next = [client = *jobs_->client, base = releases_base_url_,
                          channel = std::make_shared<Channel>(channel_), progress,
                          ask = post_to(ui_, weak(),
                                        [id](DeviceController& self, BetweenSteps asked) {
                                            self.on_between_steps(id, std::move(asked));
                                        }),
                          stop](const client::OpenedDevice& device, const PendingUpdate& done) {
                return check_next(client, base, channel, device.firmware, done, progress, ask,
                                  stop);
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
        // A step runs only once the page showed it (the click, or its word between two steps).
        if (auto* step = state_->get<page::Step>()) {
            step->step = installing->step;
            step->phase = std::move(step_phase);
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

void DeviceController::on_between_steps(std::uint64_t job, BetweenSteps asked) {
    // An update let go has no word: its stop ends it.
    auto* back = state_->get<page::Back>();
    if (job == 0 || job != current_job() || !back) return;
    if (asked.checked_on != channel_) {
        asked.word->send(PageWord(word::CheckAgain{channel_}));
        return;
    }
    if (asked.next) {
        // From here on the step may be writing: nothing lets it go, and the close is refused.
        Job held = back->job;
        state_->value = page::Step{WritingJob{held.id, held.stop, held.arrivals}, *asked.next,
                                   phase::Downloading{0.0f}, std::move(back->device)};
    } else {
        back->ends_on = asked.checked_on;
    }
    asked.word->send(PageWord(word::GoOn{}));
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
    std::optional<Channel> checked_on;
    if (auto* back = state_->get<page::Back>()) checked_on = back->ends_on;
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
        // The result is its channel's: one chosen since the page took it is checked anew.
        if (checked_on != channel_) check_for_updates();
    }
    changed();
}

}  // namespace korvane::app
