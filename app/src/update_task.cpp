#include "update_task.hpp"

#include <utility>

#include "korvane/app/device_texts.hpp"

namespace korvane::app {

namespace {

// The update from where it stands: with `written` false, plan[0] is installed next as `step`;
// with `written` true, `step` was written and `device` is the device opened again since.
rt::Async<UpdateEnd> update_from(UpdateRoute route, client::OpenedDevice device,
                                 std::vector<releases::Release> plan, PendingUpdate step,
                                 bool written) {
    const rt::CancellationToken& stop = route.stop;
    for (;;) {
        if (!written) {
            PhaseSink report = [&route, &step](FirmwarePhase phase) {
                update_status::Installing installing{step, std::move(phase)};
                route.progress(UpdateStatus(std::move(installing)));
            };
            report(phase::Downloading{0.0f});
            auto writing = route.write(device.transport, plan.front(), step, device, report);
            auto installed = co_await std::move(writing);
            if (!installed && stop.is_cancelled()) {
                co_await client::shutdown_transport(device.transport);
                co_return UpdateEnd(update_end::Stopped{});
            }
            if (!installed) {
                update_end::StepFailed failed{std::move(installed.error()),
                                              std::move(device.transport)};
                co_return UpdateEnd(std::move(failed));
            }

            update_status::Restarting told{step};
            route.progress(UpdateStatus(std::move(told)));
            const usb::DeviceId restarted = device.device.info.id;
            auto restarting = route.restart(std::move(device.transport), restarted);
            ReopenResult back = co_await std::move(restarting);
            if (stop.is_cancelled()) {
                if (back) co_await client::shutdown_transport(back->transport);
                co_return UpdateEnd(update_end::Stopped{});
            }
            if (!back) {
                update_end::NotBack not_back{std::move(back.error())};
                co_return UpdateEnd(std::move(not_back));
            }
            device = std::move(*back);
        }
        written = false;

        update_status::Reopened reopened{device.device, device.firmware, device.bootloader_mac};
        route.progress(UpdateStatus(std::move(reopened)));
        if (auto not_taken = step_not_taken(device.firmware.version, step.installing)) {
            update_end::NotTaken failed{std::move(*not_taken), std::move(device)};
            co_return UpdateEnd(std::move(failed));
        }
        if (step.step >= step.total) {
            co_await client::shutdown_transport(device.transport);
            update_end::Updated updated{std::move(device.device),
                                        std::move(device.firmware.version)};
            co_return UpdateEnd(std::move(updated));
        }

        auto asking = route.next(device, step);
        NextSteps next = co_await std::move(asking);
        if (stop.is_cancelled()) {
            co_await client::shutdown_transport(device.transport);
            co_return UpdateEnd(update_end::Stopped{});
        }
        if (next.steps.empty()) {
            update_end::Ended ended{std::move(device), std::move(next.phase)};
            co_return UpdateEnd(std::move(ended));
        }
        plan = std::move(next.steps);
        step = step_of(plan, step.step);
    }
}

}  // namespace

PendingUpdate step_of(const std::vector<releases::Release>& plan, std::uint64_t done) {
    return PendingUpdate{plan.back().version, plan.front().version, done + 1,
                         done + plan.size()};
}

rt::Async<UpdateEnd> run_update(UpdateRoute route, client::OpenedDevice device,
                                std::vector<releases::Release> plan, std::uint64_t done) {
    PendingUpdate step = step_of(plan, done);
    return update_from(std::move(route), std::move(device), std::move(plan), std::move(step),
                       false);
}

rt::Async<UpdateEnd> continue_update(UpdateRoute route, client::OpenedDevice device,
                                     PendingUpdate written) {
    return update_from(std::move(route), std::move(device), {}, std::move(written), true);
}

}  // namespace korvane::app
