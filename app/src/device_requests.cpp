#include "device_requests.hpp"

#include "korvane/client/network.hpp"
#include "korvane/client/system.hpp"

namespace korvane::app {

namespace {

// The argument byte of the Device page's Identify.
constexpr std::uint8_t kIdentifyArgument = 10;

RequestAnswer settings_answer(std::expected<client::NetworkSettings, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return std::optional<client::NetworkSettings>(std::move(*result));
}

}  // namespace

rt::Async<RequestOutcome> identify_job(client::Transport link, rt::CancellationToken stop) {
    RequestOutcome outcome{std::move(link), std::optional<client::NetworkSettings>()};
    auto done =
        co_await until_stopped(client::identify(*outcome.transport, kIdentifyArgument), stop);
    if (!done) outcome.answer = std::unexpected(std::move(done.error()));
    co_return outcome;
}

rt::Async<RequestOutcome> network_job(client::Transport link, NetworkRequest request,
                                      rt::CancellationToken stop) {
    RequestOutcome outcome{std::move(link), std::optional<client::NetworkSettings>()};
    client::Transport& transport = *outcome.transport;
    switch (request.kind) {
        case NetworkRequest::Kind::Get:
            outcome.answer = settings_answer(
                co_await until_stopped(client::get_network_settings(transport), stop));
            break;
        case NetworkRequest::Kind::Set:
            outcome.answer = settings_answer(co_await until_stopped(
                client::set_network_settings(transport, std::move(request.change)), stop));
            break;
        case NetworkRequest::Kind::Reset:
            outcome.answer = settings_answer(
                co_await until_stopped(client::reset_network_settings(transport), stop));
            break;
    }
    co_return outcome;
}

}  // namespace korvane::app
