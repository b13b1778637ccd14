// The DeviceController's device requests: Identify and the Wi-Fi section's requests. Each takes the
// link out for its job and gets it back with the answer; none waits longer than kRequestTimeout,
// and a disconnect stops it at once.

#include <utility>

#include "device_controller_jobs.hpp"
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
    if (!requests_allowed()) return false;
    DeviceLink::Lease lease = jobs_->link.lend(DeviceLink::Holder::Request);
    RequestContext context{jobs_->requests, jobs_->clock, lease.stop};
    const std::uint64_t id = lease.id;
    run_job(jobs_->runtime, ui_, weak(),
            request_job(std::move(*lease.transport), std::move(request), std::move(context)),
            [id, done](DeviceController& self, rt::TaskResult<RequestOutcome> result) {
                StateCheck check(self);
                RequestAnswer answer = std::unexpected(std::string());
                std::optional<client::Transport> link;
                if (result) {
                    link = std::move(result->transport);
                    answer = std::move(result->answer);
                } else {
                    answer = std::unexpected(result.error().text());
                }
                const bool brought_link = link.has_value();
                const bool current = self.end_job(id, std::move(link));
                if (current && !brought_link) {
                    // The link went with the task.
                    std::string why = answer ? std::string(kDeviceDidNotAnswer) : answer.error();
                    self.device_state_ = DeviceState{DeviceState::NotConnected{std::move(why)}};
                    if (!std::holds_alternative<phase::Failed>(self.phase_)) {
                        self.set_phase(phase::Idle{});
                    }
                }
                if (current) done(self, std::move(answer));
                self.changed();
            });
    changed();
    return true;
}

void DeviceController::identify_device() {
    StateCheck check(*this);
    run_device_request(std::nullopt, [](DeviceController&, RequestAnswer answer) {
        if (!answer) KLOG_WARN(kTarget, "Could not identify the device", {"error", answer.error()});
    });
}

bool DeviceController::send_network_request(NetworkRequest request) {
    StateCheck check(*this);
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
