/*
 * Opens and releases device links with a bound on the waits, so that a silent device can't hold up
 * its caller. open_within runs the open as a separate task, takes its result through a one-place
 * channel and races that against time_limit, which ends on the deadline or on a stop request. A
 * link that arrives too late is shut down by whichever side still holds it. Before opening,
 * callers can use await_let_goes to wait for earlier links to be released, and shut_down_link
 * releases one under the same limit.
 */
#include "device_access.hpp"

#include <utility>

#include "korvane/app/device_texts.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiDevice;

// The open, as a task of its own that the waiter can stop: its result goes to the waiter, and an
// opened link the waiter no longer takes is shut down here.
rt::Async<void> open_for_waiter(std::optional<client::DeviceAddress> address, bool exact,
                                client::OpenOptions options, rt::Sender<OpenResult> to_waiter) {
    auto opening = client::open_device(std::move(address), exact, std::move(options));
    auto opened = co_await std::move(opening);
    OpenResult result = std::unexpected(std::string());
    if (opened) {
        if (auto* device = std::get_if<client::OpenedDevice>(&*opened)) log_opened(*device);
        result = std::move(*opened);
    } else {
        result = std::unexpected(std::move(opened.error().message));
    }
    // Only one result is ever sent and the channel has room for it, so a refusal means that the
    // waiter has gone. The refused result comes back in the error, and an open link inside it must
    // be shut down here, as nobody else holds it.
    auto refused = to_waiter.try_send(std::move(result));
    if (refused) co_return;
    OpenResult& unwanted = refused.error();
    if (!unwanted) co_return;
    if (auto* device = std::get_if<client::OpenedDevice>(&*unwanted)) {
        co_await client::shutdown_transport(device->transport);
    }
}

rt::Async<void> all_ended(std::vector<rt::CancellationToken> let_goes) {
    // Waiting in turn takes no longer than the slowest one, since a token already cancelled
    // returns at once.
    for (const rt::CancellationToken& let_go : let_goes) co_await let_go.cancelled();
}

}  // namespace

// Both alternatives are empty, so only the index tells them apart: 0 when the time ran out, 1 when
// stop was cancelled.
rt::Async<std::variant<std::monostate, std::monostate>> time_limit(std::shared_ptr<Clock> clock,
                                                                   Duration limit,
                                                                   rt::CancellationToken stop) {
    auto sleeping = clock->sleep_for(limit);
    co_return co_await rt::first_of(std::move(sleeping), stop.cancelled(), rt::Order::InOrder);
}

void log_opened(const client::OpenedDevice& device) {
    if (device.boot_images_error) {
        KLOG_INFO(kTarget, "Could not read the device's bootloader",
                  {"error", *device.boot_images_error});
    }
}

rt::Async<OpenResult> open_within(DeviceAccess access, std::optional<client::DeviceAddress> address,
                                  bool exact, Duration limit, rt::CancellationToken stop) {
    // Separate from the caller's stop, so that reaching the limit can end this open without
    // cancelling anything else that listens to the caller's token.
    rt::CancellationToken stop_open;
    client::OpenOptions options{access.usb, access.bootloader, stop_open};
    auto [to_waiter, from_open] = rt::bounded_channel<OpenResult>(1);
    rt::Task<void> opening = access.runtime->spawn(
        open_for_waiter(std::move(address), exact, std::move(options), std::move(to_waiter)));

    auto answer = from_open.recv();
    auto ending = time_limit(access.clock, limit, stop);
    // Index 0 is an answer from the open and index 1 is the end of the wait, whose own index then
    // tells the limit from a stop.
    auto first = co_await rt::first_of(std::move(answer), std::move(ending), rt::Order::InOrder);
    if (first.index() == 0) {
        std::optional<OpenResult> received = std::move(std::get<0>(first));
        if (received) co_return std::move(*received);
        // The open ended without a result: the runtime says why.
        auto ended = co_await opening.async_join();
        // A task that ended normally but sent nothing is reported as a device that did not answer.
        co_return std::unexpected(ended ? std::string(kDeviceDidNotAnswer) : ended.error().text());
    }

    // Past the limit, or stopped: the open is stopped and awaited, so that the device is free
    // once this returns. An open that finished just now is shut down here.
    const bool past_limit = std::get<1>(first).index() == 0;
    stop_open.cancel();
    auto joining = opening.async_join();
    auto bound = access.clock->sleep_for(kLetGoTimeout);
    // Cancelling is only a request, so the wait for the task to end has a bound too.
    auto joined = co_await rt::first_of(std::move(joining), std::move(bound), rt::Order::InOrder);
    if (joined.index() == 1) {
        // The result may have reached the channel between the end of the wait and the cancel.
        // Nobody will take it, so its link is closed before the caller hears of the failure.
        KLOG_WARN(kTarget, "A stopped open did not end in time; it is left to end by itself");
    } else if (auto late = from_open.try_recv(); late && *late) {
        if (auto* device = std::get_if<client::OpenedDevice>(&**late)) {
            co_await client::shutdown_transport(device->transport);
        }
    }
    // The caller gets different texts for a silent device and for a stop it asked for.
    if (past_limit) co_return std::unexpected(std::string(kDeviceDidNotAnswer));
    co_return std::unexpected(std::string(client::kOpenStopped));
}

rt::Async<void> shut_down_link(client::Transport link, std::shared_ptr<Clock> clock) {
    auto shutting = client::shutdown_transport(link);
    auto bound = clock->sleep_for(kLetGoTimeout);
    auto first = co_await rt::first_of(std::move(shutting), std::move(bound), rt::Order::InOrder);
    if (first.index() == 1) {
        KLOG_WARN(kTarget, "A device link did not shut down in time; it is left to end by itself");
    }
}

rt::Async<void> await_let_goes(std::vector<rt::CancellationToken> let_goes,
                               std::shared_ptr<Clock> clock) {
    // With nothing to wait for, no timer is started.
    if (let_goes.empty()) co_return;
    auto ending = all_ended(std::move(let_goes));
    auto bound = clock->sleep_for(kLetGoTimeout);
    auto first = co_await rt::first_of(std::move(ending), std::move(bound), rt::Order::InOrder);
    // Running out of time is logged but not returned, so the caller goes on to open the device in
    // both cases.
    if (first.index() == 1) {
        KLOG_WARN(kTarget, "A device was not let go in time; it is opened all the same");
    }
}

}  // namespace korvane::app
