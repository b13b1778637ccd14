/*
 * Reads, changes and resets a device's network settings over a transport. All three requests go
 * through settings_request and are answered with the same settings record, so a change or a reset
 * also returns the settings from the device's reply.
 */
#include "korvane/client/network.hpp"

#include "korvane/client/protocol.hpp"
#include "korvane/client/system.hpp"

namespace korvane::client {

namespace {

rt::Async<std::expected<NetworkSettings, RequestError>> settings_request(Transport& transport,
                                                                         SystemCommand command,
                                                                         std::uint32_t layout,
                                                                         PayloadSlices arguments) {
    // The layout goes along so that system_request can refuse, before anything is sent, when the
    // transport's table lists another layout for this command.
    auto body = co_await system_request(transport, command, layout, arguments);
    if (!body) co_return std::unexpected(body.error());
    co_return decode_network_settings(*body);
}

}  // namespace

rt::Async<std::expected<NetworkSettings, RequestError>> get_network_settings(Transport& transport) {
    PayloadSlices none;
    co_return co_await settings_request(transport, SystemCommand::GetNetworkSettings,
                                        kNetworkSettingsLayout, none);
}

rt::Async<std::expected<NetworkSettings, NetworkSettingsError>> set_network_settings(
    Transport& transport, NetworkSettingsChange change) {
    // Encoding validates the change, so a bad name, password or SSID fails without reaching the
    // device.
    auto argument = encode_network_settings(change);
    if (!argument) co_return std::unexpected(argument.error());
    // The span only views argument; both are locals of this coroutine and stay alive while the
    // reply is awaited.
    std::span<const std::uint8_t> parts[] = {*argument};
    auto settings = co_await settings_request(transport, SystemCommand::SetNetworkSettings,
                                              kSetNetworkSettingsLayout, parts);
    if (!settings) co_return std::unexpected(NetworkSettingsError(settings.error()));
    co_return std::move(*settings);
}

rt::Async<std::expected<NetworkSettings, RequestError>> reset_network_settings(
    Transport& transport) {
    PayloadSlices none;
    co_return co_await settings_request(transport, SystemCommand::ResetNetworkSettings,
                                        kNetworkSettingsLayout, none);
}

}  // namespace korvane::client
