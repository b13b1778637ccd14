#include "all_devices_tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "firmware_write.hpp"
#include "korvane/app/device_texts.hpp"
#include "korvane/client/system.hpp"
#include "korvane/releases/update.hpp"

namespace korvane::app {

namespace {

using OpenResult = std::expected<client::OpenOutcome, client::OpenError>;

// The open of `wait_for_answer`, as a task of its own, so that the waiter can give up on it. An
// open the waiter no longer takes is closed again.
rt::Async<void> open_for_waiter(client::DeviceAddress identity, client::OpenOptions options,
                                rt::Sender<OpenResult> to_waiter) {
    std::optional<client::DeviceAddress> address = std::move(identity);
    auto opening = client::open_device(std::move(address), true, std::move(options));
    OpenResult result = co_await std::move(opening);
    auto refused = to_waiter.try_send(std::move(result));
    if (refused) co_return;
    OpenResult& unwanted = refused.error();
    if (!unwanted) co_return;
    if (auto* opened = std::get_if<client::OpenedDevice>(&*unwanted)) {
        co_await client::shutdown_transport(opened->transport);
    }
}

}  // namespace

rt::Async<std::expected<std::vector<client::UsbDevice>, std::string>> list_devices_task(
    DeviceAccess access, std::optional<client::Transport> link) {
    if (link) {
        co_await client::shutdown_transport(*link);
        link.reset();
    }
    auto listed = co_await client::scan_devices(access.usb);
    if (!listed) co_return std::unexpected(listed.error().text());
    co_return std::move(*listed);
}

rt::Async<std::expected<client::OpenedDevice, std::string>> wait_for_answer(
    DeviceAccess access, client::DeviceAddress identity) {
    auto [to_waiter, from_open] = rt::bounded_channel<OpenResult>(1);
    client::OpenOptions options{access.usb, access.bootloader};
    rt::Task<void> opening = access.runtime->spawn(
        open_for_waiter(std::move(identity), std::move(options), std::move(to_waiter)));

    auto answer = from_open.recv();
    auto limit = access.clock->sleep_for(kAnswerTimeout);
    auto first = co_await rt::first_of(std::move(answer), std::move(limit), rt::Order::InOrder);
    if (first.index() == 1) {
        // Cancelled at its next wait; an open that finished just now is closed here.
        opening.abort();
        auto late = from_open.try_recv();
        if (late && *late) {
            if (auto* opened = std::get_if<client::OpenedDevice>(&**late)) {
                co_await client::shutdown_transport(opened->transport);
            }
        }
        co_return std::unexpected(std::string(kDeviceDidNotAnswer));
    }

    std::optional<OpenResult> received = std::move(std::get<0>(first));
    if (!received) {
        // The open ended without a result: the runtime says why.
        auto ended = co_await opening.async_join();
        co_return std::unexpected(ended ? std::string(kDeviceDidNotAnswer) : ended.error().text());
    }
    if (!*received) co_return std::unexpected(received->error().text());
    auto* opened = std::get_if<client::OpenedDevice>(&**received);
    // NotFound; Choose cannot come back when only the chosen device may be opened.
    if (!opened) co_return std::unexpected(std::string(kDeviceUnplugged));
    co_return std::move(*opened);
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

rt::Async<std::expected<CheckOutcome, std::string>> check_device(DeviceAccess access,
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
    CheckOutcome outcome{std::move(version), std::move(*checked)};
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

rt::Async<std::expected<UpdatedDevice, std::string>> run_device_update(
    DeviceAccess access, client::DeviceAddress identity, std::vector<releases::Release> plan,
    http::Client client, Progress<DeviceRowStatus> progress) {
    auto first = co_await wait_for_answer(access, identity);
    if (!first) co_return std::unexpected(std::move(first.error()));
    client::OpenedDevice device = std::move(*first);

    const std::uint64_t total = plan.size();
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const releases::Release& release = plan[i];
        const std::uint64_t step = i + 1;
        PhaseSink report = [&progress, &release, step, total](FirmwarePhase phase) {
            row::Updating updating{release.version, std::move(phase), step, total};
            progress(DeviceRowStatus(std::move(updating)));
        };
        // A failed step drops the link with the device: no restart is asked for.
        auto installing = install_firmware(client, device.transport, release, report);
        auto installed = co_await std::move(installing);
        if (!installed) co_return std::unexpected(std::move(installed.error()));

        row::Restarting restarting{release.version};
        progress(DeviceRowStatus(std::move(restarting)));
        // Whatever the request gives, the wait decides.
        const usb::DeviceId restarted = device.device.info.id;
        auto restart = client::restart(std::move(device.transport), false);
        co_await std::move(restart);
        auto back = co_await wait_for_restart(access, identity, restarted);
        if (!back) co_return std::unexpected(std::move(back.error()));
        device = std::move(*back);
        if (auto not_taken = step_not_taken(device.firmware.version, release.version)) {
            co_return std::unexpected(std::move(*not_taken));
        }
    }
    client::Transport& last = device.transport;
    co_await client::shutdown_transport(last);
    UpdatedDevice updated{std::move(device.device), std::move(device.firmware.version)};
    co_return updated;
}

}  // namespace korvane::app
