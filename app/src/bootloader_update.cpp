// The bootloader update of the Device page: from the banner, over the link to the running
// firmware (the board's MAC address first, then a restart into the chip's ROM boot mode), or from
// boot mode after a failed attempt; the write through the ROM bootloader, and the reopen. One job
// holds the link from the start to the device open again, as the firmware update does.

#include <fmt/format.h>

#include <utility>

#include "device_access.hpp"
#include "device_controller_jobs.hpp"
#include "device_controller_state.hpp"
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
            co_await shut_down_link(std::move(*job.transport), job.clock);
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

// Runs the update inside the span and reports each step, in order, through `progress`.
rt::Async<std::expected<void, std::string>> write_bootloader(BootloaderJob job,
                                                             Progress<JobStatus> progress,
                                                             std::shared_ptr<log::Span> span) {
    auto entered = span->enter();
    auto [sender, receiver] = rt::unbounded_channel<BootloaderStep>();
    rt::Runtime* runtime = rt::current_runtime();
    auto work = runtime->spawn(reflash(std::move(job), std::move(sender)));
    while (auto step = co_await receiver.recv()) progress(JobStatus(*step));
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
rt::Async<BootloaderEnd> bootloader_job(BootloaderJob job, DeviceAccess access,
                                        std::vector<rt::CancellationToken> after,
                                        std::optional<client::DeviceAddress> identity,
                                        Progress<JobStatus> progress,
                                        std::shared_ptr<log::Span> span,
                                        rt::CancellationToken stop) {
    auto writing = write_bootloader(std::move(job), progress, std::move(span));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    progress(JobStatus(UpdateStatus(update_status::Reopening{})));
    co_await await_let_goes(std::move(after), access.clock);
    auto opening = open_within(std::move(access), std::move(identity), true, kOpenTimeout, stop);
    OpenResult opened = co_await std::move(opening);
    co_return open_end(std::move(opened), true);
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
    // From the banner: the connected device that carries this offer, with the link free for it.
    const auto* connected = state_->get<page::Connected>();
    if (!connected || connected->device.bootloader_offer != mac) return;
    start_bootloader(mac);
}

// From the banner (the page's link goes with the job), or from boot mode after a failed attempt
// (no link: the board waits in boot mode).
void DeviceController::start_bootloader(client::MacAddress mac) {
    if (!jobs_->bootloader_image) return;
    std::optional<client::Transport> link;
    if (auto* connected = state_->get<page::Connected>()) {
        link = std::move(connected->link);
    } else if (!state_->is<page::LookingForBootPort>()) {
        return;
    }
    const bool from_boot_mode = !link;
    Job job = jobs_->start_job(false);
    const std::uint64_t id = job.id;
    const rt::CancellationToken stop = job.stop;
    state_->value = page::Bootloader{WritingJob{job.id, job.stop, nullptr}, mac,
                                     BootloaderStep::restarting_into_boot()};
    changed();

    log::Fields fields;
    if (chosen_address_) fields.emplace_back("device", chosen_address_->display());
    fields.emplace_back("from_boot_mode", from_boot_mode);
    auto span = std::make_shared<log::Span>(
        log::Span::open(log::Level::Info, kTarget, "bootloader_update", std::move(fields)));
    auto entered = span->enter();

    BootloaderJob written{std::move(link), mac, *jobs_->bootloader_image, jobs_->reflash_options(),
                          jobs_->clock};
    run_job_with_progress<JobStatus>(
        jobs_->runtime, ui_, weak(),
        [&](Progress<JobStatus> progress) {
            return bootloader_job(std::move(written), jobs_->access(),
                                  jobs_->letting_go.under_way(), chosen_address_,
                                  std::move(progress), span, stop);
        },
        [id](DeviceController& self, JobStatus status) {
            self.on_status(id, StatusReport{std::move(status)});
        },
        [id, mac](DeviceController& self, rt::TaskResult<BootloaderEnd> result) {
            self.on_bootloader_ended(id, mac, BootloaderEnded{std::move(result)});
        });
}

void DeviceController::on_bootloader_ended(std::uint64_t job, client::MacAddress mac,
                                           BootloaderEnded ended) {
    auto& result = ended.value;
    std::optional<std::string> error;
    if (!result) {
        error = result.error().text();
    } else if (!*result) {
        error = std::move(result->error());
    }
    if (!error) {
        // The device opened again: its link comes back, as after any open.
        on_open_ended(job, OpenEnded{std::move(**result)});
        return;
    }
    // The update consumed the link.
    std::optional<client::Transport> none;
    if (end_job(job, none)) {
        // Retry starts from boot mode, where the failure may have left the board.
        state_->value = page::BootModeFailure{
            phase::Failed{fmt::format("Bootloader update failed: {}", *error)}, mac};
    }
    changed();
}

void DeviceController::retry_bootloader_from_boot_mode() {
    auto* failure = state_->get<page::BootModeFailure>();
    if (!failure) return;
    const client::MacAddress mac = failure->mac;
    const std::uint64_t lookup = jobs_->next_id();
    state_->value = page::LookingForBootPort{lookup, std::move(failure->failure), mac};
    run_job(jobs_->runtime, ui_, weak(),
            boot_port_listed(&jobs_->runtime, jobs_->hardware.serial, mac),
            [lookup](DeviceController& self, auto found) {
                self.on_boot_port_found(lookup, found && *found);
            });
}

void DeviceController::on_boot_port_found(std::uint64_t lookup, bool found) {
    // A lookup whose answer comes after the page moved on (another update, another device, a
    // second Retry) starts nothing: two flashers on one port could leave half a bootloader.
    auto* looking = state_->get<page::LookingForBootPort>();
    if (!looking || looking->lookup != lookup) return;
    if (found) {
        start_bootloader(looking->mac);
    } else {
        retry_ordinary();
    }
}

}  // namespace korvane::app
