#pragma once
// The three System requests of the device's Wi-Fi settings; the settings record and the change
// are in network_settings.hpp.

#include <expected>

#include "korvane/client/network_settings.hpp"
#include "korvane/client/transport.hpp"

namespace korvane::client {

rt::Async<std::expected<NetworkSettings, RequestError>> get_network_settings(Transport& transport);
// Validates and encodes the change first: invalid input sends nothing.
rt::Async<std::expected<NetworkSettings, NetworkSettingsError>> set_network_settings(
    Transport& transport, NetworkSettingsChange change);
rt::Async<std::expected<NetworkSettings, RequestError>> reset_network_settings(
    Transport& transport);

}  // namespace korvane::client
