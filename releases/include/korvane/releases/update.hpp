#pragma once
// The update planner: from what a device runs and the chosen channel, the chain of releases to
// install, following bridge releases back from the channel's release to one the device can
// install directly.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/channel.hpp"
#include "korvane/releases/fetch.hpp"
#include "korvane/releases/records.hpp"
#include "korvane/releases/update_check.hpp"

namespace korvane::releases {

// The highest device-protocol version this application speaks.
inline constexpr std::uint16_t SUPPORTED_PROTOCOL_VERSION = 1;
// The most releases one plan may hold.
inline constexpr std::size_t MAX_UPDATE_STEPS = 5;

// Gets a manifest: its body, none when nothing is published at the URL, or the fetch's error.
using ManifestFetch =
    std::function<rt::Async<std::expected<Published, http::Error>>(std::string url)>;

// Plans the update of `device` on `channel`, getting every manifest through `fetch`, one after
// another. `base` is the release bucket of the channel's manifest.
rt::Async<std::expected<UpdateCheck, UpdateError>> plan_update(DeviceFirmware device,
                                                               Channel channel, ManifestFetch fetch,
                                                               std::string base);

// plan_update with manifests from the release bucket through the shared client.
rt::Async<std::expected<UpdateCheck, UpdateError>> check_firmware(http::Client client,
                                                                  DeviceFirmware device,
                                                                  Channel channel,
                                                                  std::string base);

}  // namespace korvane::releases
