/*
 * Runs an update as a loop of write, restart, reopen, verify and ask for more, reporting progress
 * on the way. The open device moves through the loop: its link goes to the restart, and the
 * reopened device becomes the one the next pass writes to. Each way out either shuts an open link
 * down or hands it back in the end value.
 */
#include "update_task.hpp"

#include <utility>

#include "korvane/app/device_texts.hpp"

namespace korvane::app {

PendingUpdate step_of(const std::vector<releases::Release>& plan, std::uint64_t done) {
    // The plan must not be empty. With two releases left and one step done, this is step 2 of 3.
    return PendingUpdate{plan.back().version, plan.front().version, done + 1, done + plan.size()};
}

rt::Async<UpdateEnd> run_update(UpdateRoute route, UpdateStart start) {
    // The route is a parameter held by value in the coroutine, so this reference stays valid
    // across every wait.
    const rt::CancellationToken& stop = route.stop;
    // The device open to write the step on; none when the step was written before the update
    // started.
    std::optional<client::OpenedDevice> device;
    std::vector<releases::Release> plan;
    PendingUpdate step;
    if (auto* write = std::get_if<update_start::Write>(&start)) {
        plan = std::move(write->plan);
        step = step_of(plan, write->done);
        device = std::move(write->device);
    } else {
        step = std::get<update_start::Reopen>(start).written;
    }
    for (;;) {
        // One step: its write,
        std::optional<client::Transport> link;
        usb::DeviceId restarted = 0;
        if (device) {
            // Captures by reference, which holds because the step does not change until the write
            // has been awaited.
            PhaseSink report = [&route, &step](FirmwarePhase phase) {
                update_status::Installing installing{step, std::move(phase)};
                route.progress(UpdateStatus(std::move(installing)));
            };
            report(phase::Downloading{0.0f});
            auto writing = route.write(device->transport, plan.front(), step, *device, report);
            auto installed = co_await std::move(writing);
            // Only a failed write ends as Stopped here. One that succeeded despite the cancel
            // still gets its restart, and the stop is checked again after that.
            if (!installed && stop.is_cancelled()) {
                co_await client::shutdown_transport(device->transport);
                co_return UpdateEnd(update_end::Stopped{});
            }
            if (!installed) {
                update_end::StepFailed failed{std::move(installed.error()),
                                              std::move(device->transport)};
                co_return UpdateEnd(std::move(failed));
            }
            update_status::Restarting told{step};
            route.progress(UpdateStatus(std::move(told)));
            // The id must be read and the link moved out before the reset below destroys the
            // device.
            restarted = device->device.info.id;
            link = std::move(device->transport);
            device.reset();
        }

        // the restart into it and the device opened again,
        auto restarting = route.restart(std::move(link), restarted);
        OpenedAgain back = co_await std::move(restarting);
        // Checked before the error, so a stopped update ends as Stopped even if the device did not
        // come back.
        if (stop.is_cancelled()) {
            if (back) co_await client::shutdown_transport(back->transport);
            co_return UpdateEnd(update_end::Stopped{});
        }
        if (!back) {
            update_end::NotBack not_back{std::move(back.error())};
            co_return UpdateEnd(std::move(not_back));
        }
        client::OpenedDevice opened = std::move(*back);

        // the check that the device runs what was written,
        update_status::Reopened reopened{opened.device, opened.firmware, opened.bootloader_mac};
        route.progress(UpdateStatus(std::move(reopened)));
        // Comes before the test for the last step, so the final version is verified too.
        if (auto not_taken = step_not_taken(opened.firmware.version, step.installing)) {
            update_end::NotTaken failed{std::move(*not_taken), std::move(opened)};
            co_return UpdateEnd(std::move(failed));
        }
        if (step.step >= step.total) {
            co_await client::shutdown_transport(opened.transport);
            update_end::Updated updated{std::move(opened.device),
                                        std::move(opened.firmware.version)};
            co_return UpdateEnd(std::move(updated));
        }

        // and what comes next.
        auto asking = route.next(opened, step);
        std::optional<NextSteps> next = co_await std::move(asking);
        // The stop is checked again because it may have come while the answer was awaited; the
        // steps are then dropped.
        if (!next || stop.is_cancelled()) {
            co_await client::shutdown_transport(opened.transport);
            co_return UpdateEnd(update_end::Stopped{});
        }
        if (next->steps.empty()) {
            update_end::NoFurtherStep ended{std::move(opened), std::move(next->phase)};
            co_return UpdateEnd(std::move(ended));
        }
        plan = std::move(next->steps);
        // The total is worked out anew from the answer: after step 1 of 2, a new plan of three
        // releases makes this step 2 of 4.
        step = step_of(plan, step.step);
        // A device set here makes the next pass start with a write. An update begun with Reopen
        // skipped that on its first pass.
        device = std::move(opened);
    }
}

}  // namespace korvane::app
