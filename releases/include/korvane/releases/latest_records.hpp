#pragma once
// The records of the application's and the J2534 driver's manifests ("latest.json") and the
// errors of fetching them: plain records, apart from the fetch, so that code which only keeps or
// shows them need not see the runtime.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "korvane/core/json.hpp"
#include "korvane/core/task_end.hpp"
#include "korvane/net/http_error.hpp"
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

}  // namespace korvane::releases
