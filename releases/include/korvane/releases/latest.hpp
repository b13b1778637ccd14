#pragma once
// The application's and the J2534 driver's manifests ("latest.json"): the newest release of
// each product, with its downloads and their digests.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "korvane/core/json.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/fetch.hpp"
#include "korvane/releases/latest_records.hpp"

namespace korvane::releases {

// The first pass: `schemaVersion` alone (required).
std::expected<std::uint32_t, json::Error> read_latest_schema(std::span<const std::uint8_t> body);
// The second passes: the whole document as the frame with the release's keys.
std::expected<AppRelease, json::Error> read_app_manifest(std::span<const std::uint8_t> body);
std::expected<DriverRelease, json::Error> read_driver_manifest(std::span<const std::uint8_t> body);

// Both passes. Pure: no input, output or logging.
std::expected<AppRelease, LatestManifestError> parse_app_manifest(
    std::span<const std::uint8_t> body);
std::expected<DriverRelease, LatestManifestError> parse_driver_manifest(
    std::span<const std::uint8_t> body);

template <typename R>
using LatestParse = std::expected<R, LatestManifestError> (*)(std::span<const std::uint8_t>);

// Gets the manifest at `url` and parses it with `parse` (parse_app_manifest or
// parse_driver_manifest): the release, none when nothing is published there (403 or 404), or the
// error. A runtime task sharing the client.
template <typename R>
rt::Async<std::expected<std::optional<R>, LatestError>> fetch_latest(http::Client client,
                                                                     std::string url,
                                                                     LatestParse<R> parse);

extern template rt::Async<std::expected<std::optional<AppRelease>, LatestError>> fetch_latest(
    http::Client, std::string, LatestParse<AppRelease>);
extern template rt::Async<std::expected<std::optional<DriverRelease>, LatestError>> fetch_latest(
    http::Client, std::string, LatestParse<DriverRelease>);

}  // namespace korvane::releases
