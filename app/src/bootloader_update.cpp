// The bootloader update of the Device page: from the banner, over the link to the running
// firmware (the board's MAC address first, then a restart into the chip's ROM boot mode), or from
// boot mode after a failed attempt; the write through the ROM bootloader, and the reopen. One job
// holds the link from the start to the device open again, as the firmware update does.

#include <fmt/format.h>

#include <utility>

#include "device_access.hpp"
#include "device_controller_jobs.hpp"
#include "jobs.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/reflash.hpp"
#include "korvane/client/system.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;

struct BootloaderJob {
    std::optional<client::Transport> transport;  // none: the device is in boot mode already
    client::MacAddress mac;
    bootloader::BootloaderImage image;
    client::ReflashOptions options;
    std::shared_ptr<Clock> clock;  // bounds the wait for the board's MAC address
};

rt::Async<std::expected<void, std::string>> reflash(BootloaderJob job,
                                                    client::BootloaderSteps steps) {
    client::MacAddress mac = job.mac;
    if (job.transport) {
        steps.send_now(BootloaderStep::restarting_into_boot());
        // A device that never answers must not keep the page restarting into boot mode for ever.
        // Only this question listens: the later stages have limits of their own.
        auto limit = time_limit(job.clock, kRequestTimeout, rt::CancellationToken());
        auto asked = co_await rt::first_of(client::get_system_info(*job.transport),
                                           std::move(limit), rt::Order::InOrder);
        std::optional<std::string> failed;
        if (asked.index() == 1) {
            failed = std::string(kDeviceDidNotAnswer);
        } else if (auto& info = std::get<0>(asked); !info) {
            failed = client::ReflashError::system_info(info.error()).text();
        } else {
            mac = info->mac;
        }
        if (failed) {
            // The link ends here, shut down so that the device is free to be opened again.
            co_await release_link(std::move(*job.transport), job.clock);
            co_return std::unexpected(std::move(*failed));
        }
        client::Transport transport = std::move(*job.transport);
        job.transport.reset();
        auto restarted = co_await client::restart(std::move(transport), true);
        if (!restarted)
            co_return std::unexpected(client::ReflashError::restart(restarted.error()).text());
    }
    auto writing = client::reflash_bootloader(std::move(job.image), std::move(steps), mac,
                                              std::move(job.options));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(written.error().text());
    co_return std::expected<void, std::string>();
}

// What the bootloader job reports, in order: its steps, then the reopen of the device.
using BootloaderStatus = std::variant<BootloaderStep, update_status::Reopening>;

// Runs the update inside the span and reports each step, in order, through `progress`.
rt::Async<std::expected<void, std::string>> write_bootloader(BootloaderJob job,
                                                             Progress<BootloaderStatus> progress,
                                                             std::shared_ptr<log::Span> span) {
    auto entered = span->enter();
    auto [sender, receiver] = rt::unbounded_channel<BootloaderStep>();
    rt::Runtime* runtime = rt::current_runtime();
    auto work = runtime->spawn(reflash(std::move(job), std::move(sender)));
    while (auto step = co_await receiver.recv()) progress(BootloaderStatus(*step));
    auto outcome = co_await work.async_join();
    std::expected<void, std::string> result;
    if (!outcome) {
        result = std::unexpected(client::ReflashError::panicked(outcome.error().text()).text());
    } else {
        result = std::move(*outcome);
    }
    if (!result) {
        KLOG_ERROR(kTarget, "Bootloader update failed", {"error", result.error()});
    } else {
        KLOG_INFO(kTarget, "Bootloader updated");
    }
    co_return result;
}

// The whole job: the update, then, once it succeeded, the device opened again (only the chosen
// one), whose link comes back with the result. A failure says why.
rt::Async<std::expected<PageOpen, std::string>> bootloader_job(
    BootloaderJob job, DeviceAccess access, std::vector<rt::CancellationToken> after,
    std::optional<client::DeviceAddress> identity, Progress<BootloaderStatus> progress,
    std::shared_ptr<log::Span> span, rt::CancellationToken stop) {
    auto writing = write_bootloader(std::move(job), progress, std::move(span));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    progress(BootloaderStatus(update_status::Reopening{}));
    co_await await_releases(std::move(after), access.clock);
    auto opening = open_within(std::move(access), std::move(identity), true, kOpenTimeout, stop);
    OpenResult opened = co_await std::move(opening);
    co_return page_open(std::move(opened), true);
}

// Whether the boot-mode serial port of the board with this MAC is listed now.
rt::Async<bool> boot_port_listed(rt::Runtime* runtime, std::shared_ptr<serial::Backend> ports,
                                 client::MacAddress mac) {
    auto find = [&] { return client::find_boot_port(*ports, mac); };
    auto port = co_await runtime->run_blocking(find);
    co_return port && port->has_value();
}

}  // namespace

void DeviceController::start_bootloader_update(client::MacAddress mac) {
    StateCheck check(*this);
    // From the banner: the connected device that carries this offer, with the link free for it.
    const ConnectedDevice* device = device_state_.device();
    if (!device || device->bootloader_offer != mac || !requests_allowed()) return;
    start_bootloader(mac);
}

void DeviceController::start_bootloader(client::MacAddress mac) {
    if (is_busy(phase_) || !jobs_->bootloader_image) return;
    const DeviceLink::Holder holder = jobs_->link.holder();
    if (holder != DeviceLink::Holder::Page && holder != DeviceLink::Holder::None) return;
    DeviceLink::Lease lease = jobs_->link.lend(DeviceLink::Holder::Bootloader);
    const bool from_boot_mode = !lease.transport;
    device_state_ = DeviceState{DeviceState::Restarting{}};
    set_phase(phase::Bootloader{BootloaderStep::restarting_into_boot()});
    changed();

    log::Fields fields;
    if (chosen_address_) fields.emplace_back("device", chosen_address_->display());
    fields.emplace_back("from_boot_mode", from_boot_mode);
    auto span = std::make_shared<log::Span>(
        log::Span::open(log::Level::Info, kTarget, "bootloader_update", std::move(fields)));
    auto entered = span->enter();

    BootloaderJob job{std::move(lease.transport), mac, *jobs_->bootloader_image,
                      jobs_->reflash_options(), jobs_->clock};
    const std::uint64_t id = lease.id;
    run_job_with_progress<BootloaderStatus>(
        jobs_->runtime, ui_, weak(),
        [&](Progress<BootloaderStatus> progress) {
            return bootloader_job(std::move(job), jobs_->access(), jobs_->link.releases(),
                                  chosen_address_, std::move(progress), span, lease.stop);
        },
        [id](DeviceController& self, BootloaderStatus status) {
            StateCheck status_check(self);
            if (!self.jobs_->link.lent_under(id)) return;
            if (auto* step = std::get_if<BootloaderStep>(&status)) {
                self.set_phase(phase::Bootloader{*step});
            } else {
                // Written: the device is back and being opened.
                self.device_state_ = DeviceState{DeviceState::Connecting{}};
                self.set_phase(phase::Idle{});
            }
            self.changed();
        },
        [id, mac](DeviceController& self,
                  rt::TaskResult<std::expected<PageOpen, std::string>> result) {
            self.on_bootloader_update_finished(id, mac, BootloaderEnd{std::move(result)});
        });
}

void DeviceController::on_bootloader_update_finished(std::uint64_t lease, client::MacAddress mac,
                                                     BootloaderEnd ended) {
    StateCheck check(*this);
    auto& result = ended.value;
    std::optional<std::string> error;
    if (!result) {
        error = result.error().text();
    } else if (!*result) {
        error = std::move(result->error());
    }
    if (!error) {
        // The device opened again: its link comes back, as after any open.
        on_device_opened(lease, Opened{std::move(**result)});
        return;
    }
    // The update consumed the link.
    if (!end_job(lease, std::nullopt)) {
        // Let go, yet the page still shows nothing else: the failure is shown all the same, and
        // Retry may find the board in boot mode.
        const bool page_free = device_state_.not_connected() &&
                               jobs_->link.holder() == DeviceLink::Holder::None && !all_devices_ &&
                               !pending_update_ && !is_busy(phase_);
        if (!page_free) {
            changed();
            return;
        }
    }
    device_state_ = DeviceState{DeviceState::NotConnected{}};
    set_phase(phase::Failed{fmt::format("Bootloader update failed: {}", *error)});
    // Retry starts from boot mode, where the failure may have left the board.
    boot_mode_mac_ = mac;
    changed();
}

void DeviceController::retry_bootloader_from_boot_mode() {
    client::MacAddress mac = *boot_mode_mac_;
    boot_mode_mac_.reset();
    std::uint64_t lookup = ++lookup_generation_;
    run_job(jobs_->runtime, ui_, weak(),
            boot_port_listed(&jobs_->runtime, jobs_->hardware.serial, mac),
            [mac, lookup](DeviceController& self, auto found) {
                self.on_boot_port_found(mac, lookup, found && *found);
            });
}

void DeviceController::on_boot_port_found(client::MacAddress mac, std::uint64_t lookup,
                                          bool found) {
    StateCheck check(*this);
    // A lookup whose answer comes after the page moved on (another update, another device, a
    // second Retry) starts nothing: two flashers on one port could leave half a bootloader.
    bool still_waiting = lookup == lookup_generation_ && !is_busy(phase_) &&
                         std::holds_alternative<phase::Failed>(phase_) &&
                         device_state_.not_connected() && !boot_mode_mac_;
    if (!still_waiting) return;
    if (found) {
        start_bootloader(mac);
    } else {
        retry_ordinary();
    }
}

}  // namespace korvane::app
