#include "korvane/client/reflash.hpp"

#include <asio/error.hpp>

#include <exception>
#include <system_error>

#include "korvane/client/device.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/client/uuid.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::client {

namespace {

constexpr std::string_view kReflashTarget = log::targets::kClientReflash;
using Clock = std::chrono::steady_clock;

// The text of what a blocking job threw. An abort of the awaiting task is not the job's failure
// and goes on up.
std::string job_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the job ended with an unknown failure";
    }
}

// Runs `job` on the blocking pool of the calling task's runtime; Panicked when it ends without
// a result. The task stays suspended until the job has returned, so the job may use the
// caller's locals, and a job that has started runs to its end even if the task is abandoned.
template <typename F>
rt::Async<std::expected<std::invoke_result_t<F&>, ReflashError>> run_job(F& job) {
    rt::Runtime& runtime = *rt::current_runtime();
    std::optional<std::invoke_result_t<F&>> result;
    std::exception_ptr failure;
    try {
        result = co_await runtime.run_blocking(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return std::unexpected(ReflashError::panicked(job_failure(failure)));
    co_return std::move(*result);
}

// Looks for the boot port every `pause` until it is there or the limit has passed. The first
// look is at once, and the limit is only compared after a look that found nothing.
rt::Async<std::expected<std::string, ReflashError>> wait_for_boot_port(
    const MacAddress& mac, const ReflashOptions& options) {
    auto deadline = Clock::now() + options.boot_port;
    for (;;) {
        auto look = [&] { return find_boot_port(*options.serial, mac); };
        auto found = co_await run_job(look);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found) co_return std::unexpected(ReflashError::list_ports(std::move(found->error())));
        if (**found) co_return std::move(***found);
        if (Clock::now() >= deadline) {
            co_return std::unexpected(
                ReflashError::no_boot_port(static_cast<std::uint64_t>(options.boot_port.count())));
        }
        co_await rt::sleep_for(options.pause);
    }
}

// The first listed Korvane whose serial number is `uuid`, opened with its link started; none
// when the listing fails, no such device is there, or it cannot be opened (the USB layer logs
// its own failures).
rt::Async<std::optional<Transport>> open_by_uuid(const Uuid& uuid,
                                                 std::shared_ptr<usb::Backend> backend) {
    auto listed = co_await list_devices(std::move(backend));
    if (!listed) co_return std::nullopt;
    for (const UsbDevice& device : *listed) {
        if (serial_uuid(device) != uuid) continue;
        auto transport = co_await open_usb_transport(device);
        if (!transport) co_return std::nullopt;
        co_return std::move(*transport);
    }
    co_return std::nullopt;
}

// Waits until the device answers GetVersions again over USB; every failure short of that is
// tried again after `pause`, until the limit.
rt::Async<std::expected<Transport, ReflashError>> wait_for_device(const MacAddress& mac,
                                                                  const ReflashOptions& options) {
    Uuid uuid = device_uuid(mac);
    auto deadline = Clock::now() + options.device_return;
    for (;;) {
        if (Clock::now() >= deadline) {
            co_return std::unexpected(
                ReflashError::not_back(static_cast<std::uint64_t>(options.device_return.count())));
        }
        std::optional<Transport> link = co_await open_by_uuid(uuid, options.usb);
        if (link) {
            link->response_timeout = options.response_timeout;
            auto versions = co_await get_versions(*link);
            if (versions) co_return std::move(*link);
            co_await shutdown_transport(*link);
            link.reset();
        }
        co_await rt::sleep_for(options.pause);
    }
}

}  // namespace

rt::Async<std::expected<void, ReflashError>> reflash_bootloader(bootloader::BootloaderImage image,
                                                                BootloaderSteps progress,
                                                                MacAddress mac,
                                                                ReflashOptions options) {
    auto port = co_await wait_for_boot_port(mac, options);
    if (!port) co_return std::unexpected(std::move(port.error()));
    KLOG_INFO(kReflashTarget, "In boot mode", {"mac", mac.text()}, {"port", *port});

    // The whole image, its trailing digest included, at flash offset 0.
    FlashSegment segment{0, *image.bytes};
    auto write = [&] {
        return flash_over_serial(*options.serial, *port, std::span(&segment, 1), progress,
                                 options.flasher);
    };
    auto written = co_await run_job(write);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (!*written) co_return std::unexpected(ReflashError::write(std::move(written->error())));
    progress.send_now(BootloaderStep::restarting());

    auto link = co_await wait_for_device(mac, options);
    if (!link) co_return std::unexpected(std::move(link.error()));
    progress.send_now(BootloaderStep::checking());

    // No request-layout table was read on this link, so GetBootImages goes without the layout
    // comparison.
    auto boot = co_await get_boot_images(*link);
    co_await shutdown_transport(*link);
    if (!boot) co_return std::unexpected(ReflashError::check(std::move(boot.error())));
    if (boot->boot_digest != image.digest) co_return std::unexpected(ReflashError::not_taken());
    co_return std::expected<void, ReflashError>{};
}

}  // namespace korvane::client
