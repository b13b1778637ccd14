#pragma once
// The outcome of a firmware check and why it can fail: plain records, apart from the planner, so
// that code which only keeps or shows them need not see the runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/net/http_error.hpp"
#include "korvane/releases/manifest.hpp"

namespace korvane::releases {

enum class UnavailableReason : std::uint8_t {
    FirmwareTooNew = 0,
    AppTooOld = 1,
    WrongHardware = 2,
    UnknownHardware = 3,
};

std::string_view text(UnavailableReason reason);

struct UpdateCheck {
    struct Available {
        std::vector<Release> steps;  // install order; the last is the channel's release
    };
    struct UpToDate {
        std::optional<std::string> ahead_of;  // the channel's version when the device is newer
    };
    struct Unavailable {
        UnavailableReason reason;
    };

    std::variant<Available, UpToDate, Unavailable> value;
};

struct UpdateError {
    struct Fetch {
        std::string url;
        http::Error source;
    };
    struct NotPublished {};
    struct MissingBridge {
        std::string url;
    };
    struct Manifest {
        std::string url;
        ManifestError source;
    };
    struct Loop {
        std::string version;
    };
    struct TooManySteps {};
    struct StaleBridge {
        std::string version;
    };

    std::variant<Fetch, NotPublished, MissingBridge, Manifest, Loop, TooManySteps, StaleBridge>
        value;

    std::string text() const;
    std::string debug() const;
};

}  // namespace korvane::releases
