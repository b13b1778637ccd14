#pragma once
// The application's and the J2534 driver's manifests ("latest.json"): the newest release of
// each product, with its downloads and their digests.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "korvane/net/http.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/releases/fetch.hpp"
#include "korvane/releases/version.hpp"

namespace korvane::releases {

struct Download {
    std::string href;    // used exactly as written
    std::string sha256;  // hexadecimal digest, as written

    // True when `bytes` do not match the digest.
    bool is_corrupt(std::span<const std::uint8_t> bytes) const;

    bool operator==(const Download&) const = default;
};

struct Downloads {
    Download macos;
    Download windows_x64;      // key "windows-x64"
    Download windows_x64_msi;  // key "windows-x64-msi"
    Download linux_x64;        // key "linux-x64"

    bool operator==(const Downloads&) const = default;
};

struct AppRelease {
    std::string version;
    std::optional<std::string> released_at;
    std::optional<std::string> release_notes;
    Downloads downloads;

    bool is_newer_than(std::string_view installed) const { return is_newer(version, installed); }
    bool operator==(const AppRelease&) const = default;
};

struct DriverRelease {
    std::string version;
    std::optional<std::string> released_at;
    std::optional<std::string> release_notes;
    Download installer;

    bool is_newer_than(std::string_view installed) const { return is_newer(version, installed); }
    bool operator==(const DriverRelease&) const = default;
};

struct LatestManifestError {
    struct Json {
        json::Error error;
    };
    struct UnsupportedSchema {
        std::uint32_t schema_version = 0;
    };

    std::variant<Json, UnsupportedSchema> value;

    std::string text() const;
};

// The failure of fetching a latest release. `Task` is made by callers whose runtime task ended
// without an answer; `fetch_latest` gives only `Fetch` and `Manifest`.
struct LatestError {
    struct Fetch {
        http::Error error;
    };
    struct Manifest {
        LatestManifestError error;
    };
    struct Task {
        std::uint64_t task_id = 0;
        rt::TaskEnd end;
    };

    std::variant<Fetch, Manifest, Task> value;

    // The HTTP error's text, the manifest error's text, or "task {} was cancelled",
    // "task {} panicked", "task {} panicked with message {}".
    std::string text() const;
};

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
