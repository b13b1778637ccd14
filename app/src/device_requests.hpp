#pragma once
// The Device page's device requests as runtime jobs: Identify and the three Wi-Fi requests. Each
// owns the link for its run and gives it back with its answer; it stops waiting for the device
// when told to (its time limit, or a disconnect), and then answers "The device did not answer":
// the request is dropped, and the device's late answer with it.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "korvane/app/device_texts.hpp"
#include "korvane/app/wifi_section.hpp"
#include "korvane/client/network_settings.hpp"
#include "korvane/client/transport.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::app {

// The settings a Wi-Fi request read back (none for Identify), or the error's text.
using RequestAnswer = std::expected<std::optional<client::NetworkSettings>, std::string>;

struct RequestOutcome {
    std::optional<client::Transport> transport;  // always present once the job has ended
    RequestAnswer answer;
};

rt::Async<RequestOutcome> identify_job(client::Transport link, rt::CancellationToken stop);
rt::Async<RequestOutcome> network_job(client::Transport link, NetworkRequest request,
                                      rt::CancellationToken stop);

// The request's result, or kDeviceDidNotAnswer once `stop` is cancelled first (the request is
// then cancelled).
template <typename T, typename E>
rt::Async<std::expected<T, std::string>> until_stopped(rt::Async<std::expected<T, E>> request,
                                                       rt::CancellationToken stop) {
    auto first = co_await rt::first_of(std::move(request), stop.cancelled(), rt::Order::InOrder);
    if (first.index() == 1) co_return std::unexpected(std::string(kDeviceDidNotAnswer));
    std::expected<T, E> result = std::move(std::get<0>(first));
    if (!result) co_return std::unexpected(result.error().text());
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<T, std::string>();
    } else {
        co_return std::move(*result);
    }
}

}  // namespace korvane::app
