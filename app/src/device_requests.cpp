/*
 * Runs one device request, Identify or a Wi-Fi settings call, on a link the job owns meanwhile.
 * `request_job` races the request against a time limit, then returns the link with the answer or,
 * when stopped or after an exception, shuts the link down first. The request goes through a
 * `DeviceRequestJobs`, which `device_request_jobs` fills with `ask_device`.
 */
#include "device_requests.hpp"

#include <exception>
#include <utility>

#include "device_access.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/app/device_texts.hpp"
#include "korvane/client/network.hpp"
#include "korvane/client/system.hpp"

namespace korvane::app {

namespace {

// The argument byte of the Device page's Identify.
constexpr std::uint8_t kIdentifyArgument = 10;

template <typename E>
RequestAnswer settings_answer(std::expected<client::NetworkSettings, E> result) {
    if (!result) return std::unexpected(result.error().text());
    return std::optional<client::NetworkSettings>(std::move(*result));
}

rt::Async<RequestAnswer> ask_device(client::Transport& link,
                                    std::optional<NetworkRequest> request) {
    // No request means Identify; its success carries an empty optional, since it brings no
    // settings.
    if (!request) {
        auto identified = co_await client::identify(link, kIdentifyArgument);
        if (!identified) co_return std::unexpected(identified.error().text());
        co_return std::optional<client::NetworkSettings>();
    }
    switch (request->kind) {
        case NetworkRequest::Kind::Get:
            co_return settings_answer(co_await client::get_network_settings(link));
        case NetworkRequest::Kind::Set:
            co_return settings_answer(
                co_await client::set_network_settings(link, std::move(request->change)));
        case NetworkRequest::Kind::Reset:
            co_return settings_answer(co_await client::reset_network_settings(link));
    }
    co_return std::unexpected(std::string(kDeviceDidNotAnswer));
}

}  // namespace

std::shared_ptr<const DeviceRequestJobs> device_request_jobs() {
    static const auto jobs =
        std::make_shared<const DeviceRequestJobs>(DeviceRequestJobs{ask_device});
    return jobs;
}

rt::Async<RequestOutcome> request_job(client::Transport link, std::optional<NetworkRequest> request,
                                      RequestContext context) {
    // Set beforehand, so a request that runs out of time ends with this text.
    RequestAnswer answer = std::unexpected(std::string(kDeviceDidNotAnswer));
    std::exception_ptr panic;
    try {
        // The request works on the link in this frame, which must not be moved away until the race
        // is over.
        auto asking = context.jobs->ask(link, std::move(request));
        auto ending = time_limit(context.clock, kRequestTimeout, context.stop);
        auto first =
            co_await rt::first_of(std::move(asking), std::move(ending), rt::Order::InOrder);
        if (first.index() == 0) answer = std::move(std::get<0>(first));
    } catch (...) {
        // Only kept here: a coroutine may not `co_await` inside a catch block, and the link must
        // be shut down before the exception goes on.
        panic = std::current_exception();
    }
    if (panic || context.stop.is_cancelled()) {
        co_await shut_down_link(std::move(link), context.clock);
        if (panic) std::rethrow_exception(panic);
        RequestOutcome stopped{std::nullopt, std::move(answer)};
        co_return stopped;
    }
    // A timeout without a stop ends here too: the link goes back with an error as the answer.
    RequestOutcome outcome{std::move(link), std::move(answer)};
    co_return outcome;
}

}  // namespace korvane::app
