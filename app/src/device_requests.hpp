#pragma once
// The Device page's device requests as runtime jobs: Identify and the three Wi-Fi requests. Each
// owns the link for its run and gives it back with its answer. A device that does not answer
// within kRequestTimeout gets "The device did not answer" (the request is dropped, and the
// device's late answer with it; the link comes back). A job the page stops (it let the device go)
// shuts its link down before it ends, and so does a request that throws.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clock.hpp"
#include "korvane/app/network_section_controller.hpp"
#include "korvane/client/network_settings.hpp"
#include "korvane/client/transport.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::app {

// The settings a Wi-Fi request read back (none for Identify), or the error's text.
using RequestAnswer = std::expected<std::optional<client::NetworkSettings>, std::string>;

// What the page's requests send: Identify for no request, else the Wi-Fi request.
struct DeviceRequestJobs {
    std::function<rt::Async<RequestAnswer>(client::Transport& link,
                                           std::optional<NetworkRequest> request)>
        ask;
};

// The device's own requests.
std::shared_ptr<const DeviceRequestJobs> device_request_jobs();

struct RequestOutcome {
    std::optional<client::Transport> transport;  // none once the job shut its link down
    RequestAnswer answer;
};

struct RequestContext {
    std::shared_ptr<const DeviceRequestJobs> jobs;
    std::shared_ptr<Clock> clock;
    rt::CancellationToken stop;  // the page let the device go
};

rt::Async<RequestOutcome> request_job(client::Transport link, std::optional<NetworkRequest> request,
                                      RequestContext context);

}  // namespace korvane::app
