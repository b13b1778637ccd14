#include "all_devices_tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "firmware_write.hpp"
#include "korvane/app/device_list.hpp"
#include "korvane/app/device_texts.hpp"
#include "korvane/client/system.hpp"
#include "korvane/releases/update.hpp"
#include "update_task.hpp"

namespace korvane::app {

rt::Async<std::expected<std::vector<client::UsbDevice>, std::string>> list_devices_task(
    DeviceAccess access, std::vector<rt::CancellationToken> after) {
    co_await await_let_goes(std::move(after), access.clock);
    auto listed = co_await client::scan_devices(access.usb);
    if (!listed) co_return std::unexpected(listed.error().text());
    // In the order of the Device page's chooser.
    co_return by_port(std::move(*listed));
}

rt::Async<std::expected<client::OpenedDevice, std::string>> wait_for_answer(
    DeviceAccess access, client::DeviceAddress identity) {
    auto opening =
        open_within(access, std::move(identity), true, kAnswerTimeout, rt::CancellationToken());
    OpenResult opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto* device = std::get_if<client::OpenedDevice>(&*opened);
    // NotFound; Choose cannot come back when only the chosen device may be opened.
    if (!device) co_return std::unexpected(std::string(kDeviceUnplugged));
    co_return std::move(*device);
}

namespace {

// The system identifier of the plugged device that carries the identity; none when none does.
rt::Async<std::expected<std::optional<usb::DeviceId>, std::string>> listed_as(
    const DeviceAccess& access, const client::DeviceAddress& identity) {
    auto listed = co_await client::scan_devices(access.usb);
    if (!listed) co_return std::unexpected(listed.error().text());
    for (const client::UsbDevice& device : *listed) {
        if (identity.matches(device)) co_return device.info.id;
    }
    co_return std::nullopt;
}

}  // namespace

rt::Async<std::expected<bool, std::string>> is_listed(const DeviceAccess& access,
                                                      const client::DeviceAddress& identity) {
    auto listed = co_await listed_as(access, identity);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return listed->has_value();
}

rt::Async<std::expected<RowCheckEnd, std::string>> check_device(DeviceAccess access,
                                                                client::DeviceAddress identity,
                                                                http::Client client,
                                                                Channel channel,
                                                                std::string releases_base_url) {
    auto opened = co_await wait_for_answer(access, std::move(identity));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The device is free again while the catalogue is asked.
    co_await client::shutdown_transport(opened->transport);
    releases::DeviceFirmware firmware = opened->firmware;
    std::string version = firmware.version;
    auto checking = releases::check_firmware(std::move(client), std::move(firmware), channel,
                                             std::move(releases_base_url));
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(checked.error().text());
    RowCheckEnd outcome{std::move(version), std::move(*checked)};
    co_return outcome;
}

rt::Async<std::expected<client::OpenedDevice, std::string>> wait_for_restart(
    DeviceAccess access, client::DeviceAddress identity, usb::DeviceId restarted) {
    Clock& clock = *access.clock;
    const Clock::TimePoint deadline = clock.now() + kRestartTimeout;

    // Gone first: not listed, or listed anew (a device that comes back enumerates afresh).
    for (;;) {
        auto listed = co_await listed_as(access, identity);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        if (*listed != restarted) break;
        if (clock.now() > deadline) co_return std::unexpected(std::string(kDeviceDidNotRestart));
        co_await clock.sleep_for(kRestartPollInterval);
    }
    // Then back, and answering. The deadline is tested between attempts only.
    for (;;) {
        co_await clock.sleep_for(kRestartPollInterval);
        std::optional<std::string> open_error;
        auto listed = co_await is_listed(access, identity);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        if (*listed) {
            co_await clock.sleep_for(kRestartSettleDelay);
            auto opened = co_await wait_for_answer(access, identity);
            if (opened) co_return std::move(*opened);
            open_error = std::move(opened.error());
        }
        if (clock.now() > deadline) {
            if (open_error) {
                co_return std::unexpected(
                    fmt::format("{}: {}", kDeviceDidNotComeBack, *open_error));
            }
            co_return std::unexpected(std::string(kDeviceDidNotComeBack));
        }
    }
}

namespace {

// The fraction of a phase that has one: Downloading and Writing.
std::optional<float> fraction_of(const FirmwarePhase& phase) {
    if (auto* downloading = std::get_if<phase::Downloading>(&phase)) return downloading->fraction;
    if (auto* writing = std::get_if<phase::Writing>(&phase)) return writing->fraction;
    return std::nullopt;
}

}  // namespace

bool RowProgressThrottle::pass(const DeviceRowStatus& status, Clock::TimePoint now) {
    const auto* updating = std::get_if<row::Updating>(&status);
    const std::optional<float> fraction =
        updating ? fraction_of(updating->phase) : std::optional<float>();
    if (fraction && *fraction < 1.0f && last_ && last_->to == updating->to &&
        last_->step == updating->step && last_->phase == updating->phase.index() &&
        now - last_->at < kRowProgressInterval) {
        return false;
    }
    if (updating) {
        last_ = Sent{updating->to, updating->step, updating->phase.index(), now};
    } else {
        last_.reset();
    }
    return true;
}

std::optional<Clock::TimePoint> RowProgressThrottle::next_fraction_at() const {
    if (!last_) return std::nullopt;
    return last_->at + kRowProgressInterval;
}

RowProgress::RowProgress(Progress<DeviceRowStatus> progress, std::shared_ptr<Clock> clock,
                         rt::Sender<std::monostate> wake)
    : progress_(std::move(progress)), clock_(std::move(clock)), wake_(std::move(wake)) {}

void RowProgress::send(DeviceRowStatus status) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (throttle_.pass(status, clock_->now())) {
        // What was held back is older than this; its sender waits for the next one.
        const bool was_held = held_.has_value();
        held_.reset();
        progress_(std::move(status));
        if (was_held) wake_.send_now(std::monostate{});
    } else {
        const bool first = !held_.has_value();
        held_ = std::move(status);
        if (first) wake_.send_now(std::monostate{});
    }
}

std::optional<Clock::TimePoint> RowProgress::held_due() const {
    std::lock_guard lock(mutex_);
    if (!held_ || closed_) return std::nullopt;
    return throttle_.next_fraction_at();
}

void RowProgress::send_held() {
    std::lock_guard lock(mutex_);
    if (!held_ || closed_ || !throttle_.pass(*held_, clock_->now())) return;
    progress_(std::move(*held_));
    held_.reset();
}

void RowProgress::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    held_.reset();
}

rt::Async<void> send_held_back(std::shared_ptr<RowProgress> row,
                               rt::Receiver<std::monostate> wake) {
    for (;;) {
        const auto due = row->held_due();
        if (!due) {
            auto woken = wake.recv();
            if (!co_await std::move(woken)) co_return;
            continue;
        }
        const auto now = row->clock()->now();
        if (now < *due) {
            // A status sent meanwhile ends the pause early.
            auto pause =
                rt::first_of(row->clock()->sleep_for(*due - now), wake.recv(), rt::Order::InOrder);
            co_await std::move(pause);
            continue;
        }
        row->send_held();
    }
}

namespace {

// A step of the all-devices page: the plain install, in the device's span; its download stops
// once the device is unplugged.
rt::Async<std::expected<void, std::string>> write_step(http::Client client, client::Transport& link,
                                                       releases::Release release,
                                                       PhaseSink progress,
                                                       rt::CancellationToken unplugged) {
    co_return co_await install_firmware(client, link, release, progress, &unplugged);
}

// The page's steps after a written one: the rest of the plan it was given, decided on with the
// click that started the update (the page cannot be left, nor the channel changed, while it runs).
rt::Async<std::optional<NextSteps>> rest_of(std::vector<releases::Release> plan,
                                            std::uint64_t done) {
    NextSteps next;
    if (done < plan.size()) next.steps.assign(plan.begin() + done, plan.end());
    co_return next;
}

// The page's restart: whatever the request gives, the wait decides.
rt::Async<OpenedAgain> restart_and_poll(DeviceAccess access, client::DeviceAddress identity,
                                        client::Transport link, usb::DeviceId restarted) {
    auto restart = client::restart(std::move(link), false);
    co_await std::move(restart);
    auto waiting = wait_for_restart(std::move(access), std::move(identity), restarted);
    auto back = co_await std::move(waiting);
    if (!back) co_return std::unexpected(NotOpened{std::move(back.error()), true});
    co_return std::move(*back);
}

}  // namespace

rt::Async<std::expected<UpdatedDevice, std::string>> run_device_update(
    DeviceAccess access, client::DeviceAddress identity, std::vector<releases::Release> plan,
    http::Client client, Progress<DeviceRowStatus> progress, rt::CancellationToken unplugged) {
    auto first = co_await wait_for_answer(access, identity);
    if (!first) co_return std::unexpected(std::move(first.error()));

    UpdateRoute route;
    route.write = [client, unplugged](client::Transport& link, const releases::Release& release,
                                      const PendingUpdate&, const client::OpenedDevice&,
                                      PhaseSink sink) {
        return write_step(client, link, release, std::move(sink), unplugged);
    };
    // A row's update always starts with a write (update_start::Write), so each restart comes
    // with the link the step was written on.
    route.restart = [access, identity](std::optional<client::Transport> link,
                                       usb::DeviceId restarted) {
        return restart_and_poll(access, identity, std::move(*link), restarted);
    };
    route.next = [plan](const client::OpenedDevice&, const PendingUpdate& done) {
        return rest_of(plan, done.step);
    };
    // The row's statuses, at most about ten a second.
    auto [wake, woken] = rt::unbounded_channel<std::monostate>();
    auto statuses = std::make_shared<RowProgress>(progress, access.clock, std::move(wake));
    route.progress = [statuses](UpdateStatus status) {
        if (auto* installing = std::get_if<update_status::Installing>(&status)) {
            const PendingUpdate& step = installing->step;
            row::Updating updating{step.installing, std::move(installing->phase), step.step,
                                   step.total};
            statuses->send(DeviceRowStatus(std::move(updating)));
        } else if (auto* restarting = std::get_if<update_status::Restarting>(&status)) {
            statuses->send(DeviceRowStatus(row::Restarting{restarting->step.installing}));
        }
    };
    // Only an unplug during a download stops the update.
    route.stop = unplugged;

    update_start::Write start{std::move(*first), std::move(plan), 0};
    auto updating = run_update(std::move(route), std::move(start));
    auto held_back = send_held_back(statuses, std::move(woken));
    auto raced = rt::first_of(std::move(updating), std::move(held_back), rt::Order::InOrder);
    auto finished = co_await std::move(raced);
    statuses->close();
    // The sender of what was held back ends only when it is cancelled.
    UpdateEnd end = std::get<0>(std::move(finished));
    if (auto* updated = std::get_if<update_end::Updated>(&end)) {
        UpdatedDevice device{std::move(updated->device), std::move(updated->version)};
        co_return device;
    }
    // Every other end is a failure; a link it hands back is shut down.
    std::string error;
    if (std::holds_alternative<update_end::Stopped>(end)) {
        error = std::string(kDeviceUnplugged);
    } else if (auto* failed = std::get_if<update_end::StepFailed>(&end)) {
        error = std::move(failed->error);
        co_await client::shutdown_transport(failed->link);
    } else if (auto* not_taken = std::get_if<update_end::NotTaken>(&end)) {
        error = std::move(not_taken->error);
        co_await client::shutdown_transport(not_taken->device.transport);
    } else if (auto* not_back = std::get_if<update_end::NotBack>(&end)) {
        error = not_back->why.message.value_or(std::string(kDeviceDidNotComeBack));
    } else if (auto* ended = std::get_if<update_end::NoFurtherStep>(&end)) {
        co_await client::shutdown_transport(ended->device.transport);
    }
    co_return std::unexpected(std::move(error));
}

}  // namespace korvane::app
