// The Updater's device requests: Identify and the Wi-Fi section's requests. Each takes the link
// out for its job and gets it back with the answer; none waits longer than kRequestTimeout, and
// a disconnect stops it at once.

#include <utility>

#include "device_requests.hpp"
#include "jobs.hpp"
#include "korvane/app/updater.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "updater_jobs.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;

}  // namespace

// `job(link, stop)` gives the request's task; `done(updater, answer)` applies its answer, which
// is dropped when the page let the device go meanwhile.
template <typename Job, typename Done>
bool Updater::run_device_request(Job job, Done done) {
    if (!requests_allowed()) return false;
    DeviceLink::Lease lease = jobs_->link.lend(DeviceLink::Holder::Request);
    jobs_->stop = rt::CancellationToken();
    rt::CancellationToken stop = jobs_->stop;
    const std::uint64_t id = lease.id;
    run_job(jobs_->runtime, ui_, weak(), job(std::move(*lease.transport), stop),
            [id, done](Updater& self, rt::TaskResult<RequestOutcome> result) {
                StateCheck check(self);
                RequestAnswer answer = std::unexpected(std::string());
                bool current = self.jobs_->link.lent_under(id);
                if (result) {
                    self.jobs_->link.give_back(id, std::move(result->transport));
                    answer = std::move(result->answer);
                } else {
                    self.jobs_->link.give_back(id, std::nullopt);  // the link went with the task
                    answer = std::unexpected(result.error().text());
                }
                if (current) done(self, std::move(answer));
                self.changed();
            });
    ui_->after(kRequestTimeout, [owner = weak(), id, stop] {
        auto self = owner.lock();
        if (self && self->jobs_->link.lent_under(id)) stop.cancel();
    });
    changed();
    return true;
}

void Updater::stop_request() {
    if (request_in_flight()) jobs_->stop.cancel();
}

void Updater::identify_device() {
    StateCheck check(*this);
    run_device_request(identify_job, [](Updater&, RequestAnswer answer) {
        if (!answer) KLOG_WARN(kTarget, "Could not identify the device", {"error", answer.error()});
    });
}

bool Updater::send_network_request(NetworkRequest request) {
    StateCheck check(*this);
    const bool changes = request.kind != NetworkRequest::Kind::Get;
    std::optional<client::DeviceAddress> owner = wifi_.state().owner;
    return run_device_request(
        [request = std::move(request)](client::Transport link, rt::CancellationToken stop) {
            return network_job(std::move(link), request, std::move(stop));
        },
        [changes, owner](Updater& self, RequestAnswer answer) {
            std::expected<client::NetworkSettings, std::string> settings =
                std::unexpected(std::string());
            if (answer && *answer) {
                settings = std::move(**answer);
            } else if (!answer) {
                settings = std::unexpected(std::move(answer.error()));
            }
            self.wifi_.on_answer(owner, changes, std::move(settings));
        });
}

}  // namespace korvane::app
