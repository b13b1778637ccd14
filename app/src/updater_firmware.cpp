// The Updater's firmware: the check on the chosen channel, and a plan installed step by step
// across the device's restarts, each step verified once the device is back.

#include <fmt/format.h>

#include <utility>

#include "jobs.hpp"
#include "korvane/app/updater.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "updater_jobs.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;

}  // namespace

// --- The check ----------------------------------------------------------------------------------

void Updater::check_for_updates() {
    StateCheck check(*this);
    // A running step keeps its phase: the close guard reads it.
    const ConnectedDevice* device = device_state_.device();
    if (!device || is_busy(phase_)) return;
    // The firmware description is moved into the job below, so its version is copied out first. It
    // travels with the answer, and on_check_result logs the version and channel the check ran for.
    releases::DeviceFirmware firmware = device->firmware;
    std::string version = firmware.version;
    set_phase(phase::Checking{});
    changed();

    // An older answer is told apart by its number. If check 4 still runs when check 5 starts,
    // on_check_result drops the answer to 4 because check_generation_ is already 5.
    std::uint64_t generation = ++check_generation_;
    Channel channel = channel_;
    run_job(
        jobs_->runtime, ui_, weak(),
        releases::check_firmware(*jobs_->client, std::move(firmware), channel, releases_base_url_),
        [generation, channel, version](Updater& self, auto outcome) {
            self.on_check_result(generation, CheckResult{std::move(outcome), channel, version});
        });
}

void Updater::on_check_result(std::uint64_t generation, CheckResult result) {
    StateCheck check(*this);
    // Only the newest check, for the device still connected, on the channel still chosen, while
    // the page still waits for it.
    if (generation != check_generation_ || !device_state_.connected()) return;
    if (channel_ != result.channel || !std::holds_alternative<phase::Checking>(phase_)) return;
    // Taking the plan out here leaves only the Available branch able to continue it. A failed
    // check, an unavailable update or an up-to-date device ends it, while an answer dropped above
    // leaves it in place.
    std::optional<PendingUpdate> pending = std::exchange(pending_update_, std::nullopt);
    const std::string_view channel = channel_name(result.channel);
    const std::string& firmware = result.firmware;

    // The double dereference below relies on this test to catch both a failed task and a check
    // that ended in an error.
    if (auto error = failure_text(result.outcome)) {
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
        // Logged before steps is moved into the next step or into the phase; after that the list
        // can no longer be read.
        KLOG_INFO(
            kTarget, "Firmware update available", {"channel", channel}, {"firmware", firmware},
            {"to", steps.empty() ? std::string() : steps.back().version}, {"steps", steps.size()});
        // A plan goes on by itself only if steps remain and the new check still leads to the same
        // target. With 1.1.0, 1.2.0 and 1.3.0 planned and step 1 of 3 done, the check now finds
        // 1.2.0 and 1.3.0; the last matches the target, so step 2 starts. Had 1.4.0 become the
        // last, the new steps would only be offered.
        bool continues = pending && pending->step < pending->total && !steps.empty() &&
                         steps.back().version == pending->target;
        if (continues) {
            // No request can hold the link here: they are refused while a plan is pending.
            start_firmware_update(std::move(steps), pending->step);
            changed();
            return;
        }
        set_phase(phase::Available{std::move(steps)});
    }
    changed();
}

// --- A step of the plan -------------------------------------------------------------------------

void Updater::start_firmware_update(std::vector<releases::Release> plan, std::size_t index) {
    // Installs only the first release of the plan; the others give the target and the total. The
    // index counts the steps already done: 0 for a new plan, the finished step's number when
    // on_check_result continues one.
    StateCheck check(*this);
    if (plan.empty() || request_in_flight()) return;
    // A second click before the page redraws must not fail the step already running.
    if (is_busy(phase_)) return;
    if (!has_connection()) {
        pending_update_.reset();
        set_phase(phase::Failed{"Device disconnected"});
        changed();
        return;
    }
    DeviceLink::Lease lease = jobs_->link.lend(DeviceLink::Holder::Write);
    // The total stays the same as the plan shrinks: three releases at index 0 give step 1 of 3,
    // and the remaining two at index 1 give step 2 of 1 + 2 = 3.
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

    auto entered = span.enter();
    // Copied because the result handler runs after this function has returned, and it must name
    // the lease it gives back.
    const std::uint64_t id = lease.id;
    // The first lambda captures locals by reference and moves from them, so it has to run before
    // this function returns. It also takes the plan's first release, which is why pending_update_
    // and the log fields are filled earlier.
    run_job_with_progress<FirmwarePhase>(
        jobs_->runtime, ui_, weak(),
        [&](Progress<FirmwarePhase> progress) {
            return run_firmware_update(std::move(*lease.transport), *jobs_->client,
                                       std::move(plan.front()), std::move(progress),
                                       std::move(span));
        },
        [](Updater& self, FirmwarePhase phase) { self.on_firmware_phase(std::move(phase)); },
        [id](Updater& self, auto result) {
            self.on_firmware_update_finished(id, WriteResult{std::move(result)});
        });
}

void Updater::on_firmware_phase(FirmwarePhase phase) {
    StateCheck check(*this);
    // Also for a device that was unplugged: the step shows until it reports how it ended.
    set_phase(std::move(phase));
    changed();
}

void Updater::on_firmware_update_finished(std::uint64_t lease, WriteResult finished) {
    StateCheck check(*this);
    auto& result = finished.value;
    std::optional<std::string> error;
    // Two kinds of failure meet here. If the task itself failed, no link came back, so the lease
    // ends empty and the device counts as disconnected. If the step failed, the outcome carries
    // both the link and an error.
    if (!result) {
        jobs_->link.give_back(lease, std::nullopt);
        device_state_ = DeviceState{DeviceState::NotConnected{}};
        error = result.error().text();
    } else {
        WriteOutcome& outcome = *result;
        // The link comes back only to the device still shown; one unplugged meanwhile has ended
        // the lease, and its link is closed.
        if (!device_state_.connected()) jobs_->link.release();
        jobs_->link.give_back(lease, std::move(outcome.transport));
        error = std::move(outcome.error);
        // A written step isn't yet a finished one: pending_update_ stays set, because
        // verify_update needs its version and step numbers once the device is back.
        if (!error) {
            if (has_connection()) {
                restart_and_reopen();
            } else {
                set_phase(phase::Idle{});
            }
            changed();
            return;
        }
    }
    // Forgetting the plan keeps a later check from continuing it unasked; that check can only
    // offer the steps again.
    pending_update_.reset();
    set_phase(phase::Failed{fmt::format("Update failed: {}", *error)});
    changed();
}

// --- Once the device is back --------------------------------------------------------------------

void Updater::verify_update(const ConnectedDevice& device) {
    // pending_update_ is dereferenced without a test, so this may be called only while a step is
    // pending.
    const std::string& running = device.firmware.version;
    if (auto not_taken = step_not_taken(running, pending_update_->installing)) {
        KLOG_ERROR(kTarget, "A firmware update didn't take", {"running", running},
                   {"installed", pending_update_->installing});
        set_phase(phase::Failed{std::move(*not_taken)});
        pending_update_.reset();
        return;
    }
    // The remaining releases aren't kept, only the target version and the counts, so a new check
    // must find them again and on_check_result starts the next step. That check reads the device
    // from device_state_, which must already hold it.
    if (pending_update_->step < pending_update_->total) {
        check_for_updates();
        return;
    }
    // On the last step the plan held one release, so the version installed is also the target.
    PendingUpdate done = std::move(*pending_update_);
    pending_update_.reset();
    set_phase(phase::Updated{done.installing});
    KLOG_INFO(kTarget, "Device disconnected after its update");
    let_device_go(DeviceState{DeviceState::NotConnected{}});
}

}  // namespace korvane::app
