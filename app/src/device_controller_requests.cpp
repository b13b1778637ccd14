// The DeviceController's device requests: Identify and the Wi-Fi section's requests. Each takes the
// link out for its job and gets it back with the answer; none waits longer than kRequestTimeout,
// and a disconnect stops it at once.

#include <utility>

#include "device_controller_jobs.hpp"
#include "device_controller_state.hpp"
#include "device_requests.hpp"
#include "jobs.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;

}  // namespace

// `request` is what to send (none: Identify); `done(controller, answer)` applies its answer, which
// is dropped when the page let the device go meanwhile. A job that ends without its link (it threw,
// or was cancelled) leaves no link to send on: the page closes the device, saying why.
template <typename Done>
bool DeviceController::run_device_request(std::optional<NetworkRequest> request, Done done) {
    auto* connected = state_->get<page::Connected>();
    if (!connected) return false;
    Job job = jobs_->start_job(false);
    RequestContext context{jobs_->requests, jobs_->clock, job.stop};
    const std::uint64_t id = job.id;
    client::Transport taken = std::move(connected->link);
    state_->value = page::Requesting{std::move(job), std::move(connected->device),
                                     std::move(connected->phase), connected->check};
    run_job(jobs_->runtime, ui_, weak(),
            request_job(std::move(taken), std::move(request), std::move(context)),
            [id, done](DeviceController& self, rt::TaskResult<RequestOutcome> result) {
                RequestAnswer answer = std::unexpected(std::string());
                std::optional<client::Transport> link;
                if (result) {
                    link = std::move(result->transport);
                    answer = std::move(result->answer);
                } else {
                    answer = std::unexpected(result.error().text());
                }
                if (!self.end_job(id, link)) {
                    self.changed();
                    return;
                }
                auto& requesting = *self.state_->get<page::Requesting>();
                if (link) {
                    self.state_->value =
                        page::Connected{std::move(requesting.device), std::move(*link),
                                        std::move(requesting.phase), requesting.check};
                } else {
                    // The link went with the task.
                    std::string why = answer ? std::string(kDeviceDidNotAnswer) : answer.error();
                    page::NoDevice next{std::move(why), phase::Idle{}};
                    if (auto* failed = std::get_if<phase::Failed>(&requesting.phase)) {
                        next.shown = std::move(*failed);
                    }
                    self.state_->value = std::move(next);
                }
                done(self, std::move(answer));
                self.changed();
            });
    changed();
    return true;
}

void DeviceController::identify_device() {
    run_device_request(std::nullopt, [](DeviceController&, RequestAnswer answer) {
        if (!answer) KLOG_WARN(kTarget, "Could not identify the device", {"error", answer.error()});
    });
}

bool DeviceController::send_network_request(NetworkRequest request) {
    const bool changes = request.kind != NetworkRequest::Kind::Get;
    std::optional<client::DeviceAddress> owner = network_.state().owner;
    return run_device_request(std::move(request),
                              [changes, owner](DeviceController& self, RequestAnswer answer) {
                                  std::expected<client::NetworkSettings, std::string> settings =
                                      std::unexpected(std::string());
                                  if (answer && *answer) {
                                      settings = std::move(**answer);
                                  } else if (!answer) {
                                      settings = std::unexpected(std::move(answer.error()));
                                  }
                                  self.network_.on_answer(owner, changes, std::move(settings));
                              });
}

}  // namespace korvane::app
