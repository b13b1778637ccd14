// The update planner. Each check is independent: it fetches every manifest anew, keeps its list
// of steps and seen versions to itself and hands the steps over only when an update is
// available.

#include "korvane/releases/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "korvane/releases/version.hpp"

namespace korvane::releases {

std::string_view text(UnavailableReason reason) {
    switch (reason) {
        case UnavailableReason::FirmwareTooNew:
            return "This device's firmware is newer than this app supports. Update the app.";
        case UnavailableReason::AppTooOld:
            return "This release needs a newer version of this app.";
        case UnavailableReason::WrongHardware:
            return "This release is not for this device's hardware.";
        case UnavailableReason::UnknownHardware:
            return "This device's hardware revision could not be read.";
    }
    return {};
}

std::string UpdateError::text() const {
    struct Visitor {
        std::string operator()(const Fetch& e) const { return e.source.text(); }
        std::string operator()(const NotPublished&) const {
            return "Nothing has been published on this channel yet";
        }
        std::string operator()(const MissingBridge& e) const {
            return fmt::format("A release this update goes through is missing: {}", e.url);
        }
        std::string operator()(const Manifest& e) const {
            return fmt::format("{}: {}", e.url, e.source.text());
        }
        std::string operator()(const Loop& e) const {
            return fmt::format("Following bridges reaches {} twice", e.version);
        }
        std::string operator()(const TooManySteps&) const {
            return fmt::format("Getting this device to the release takes more than {} updates",
                               MAX_UPDATE_STEPS);
        }
        std::string operator()(const StaleBridge& e) const {
            return fmt::format("The bridge {} is not newer than the device's firmware", e.version);
        }
    };
    return std::visit(Visitor{}, value);
}

std::string UpdateError::debug() const {
    struct Visitor {
        std::string operator()(const Fetch& e) const {
            return fmt::format("Fetch {{ url: \"{}\", source: \"{}\" }}", e.url, e.source.text());
        }
        std::string operator()(const NotPublished&) const { return "NotPublished"; }
        std::string operator()(const MissingBridge& e) const {
            return fmt::format("MissingBridge(\"{}\")", e.url);
        }
        std::string operator()(const Manifest& e) const {
            return fmt::format("Manifest {{ url: \"{}\", source: {} }}", e.url, e.source.debug());
        }
        std::string operator()(const Loop& e) const {
            return fmt::format("Loop(\"{}\")", e.version);
        }
        std::string operator()(const TooManySteps&) const { return "TooManySteps"; }
        std::string operator()(const StaleBridge& e) const {
            return fmt::format("StaleBridge(\"{}\")", e.version);
        }
    };
    return std::visit(Visitor{}, value);
}

namespace {

using Outcome = std::expected<UpdateCheck, UpdateError>;

Outcome unavailable(UnavailableReason reason) {
    return UpdateCheck{UpdateCheck::Unavailable{reason}};
}

template <typename E>
Outcome failed(E e) {
    return std::unexpected(UpdateError{std::move(e)});
}

}  // namespace

rt::Async<Outcome> plan_update(DeviceFirmware device, Channel channel, ManifestFetch fetch,
                               std::string base) {
    if (device.protocol_version > SUPPORTED_PROTOCOL_VERSION) {
        co_return unavailable(UnavailableReason::FirmwareTooNew);
    }
    if (!device.hardware_revision) co_return unavailable(UnavailableReason::UnknownHardware);

    std::string url = manifest_url(channel, base);
    std::vector<Release> steps;
    std::set<std::string> seen;
    for (;;) {
        // Tested before every fetch, so that no plan ever fetches more than this many manifests.
        if (steps.size() >= MAX_UPDATE_STEPS) co_return failed(UpdateError::TooManySteps());

        std::string request = url;
        auto got = co_await fetch(std::move(request));
        if (!got) co_return failed(UpdateError::Fetch{url, std::move(got.error())});
        if (!*got) {
            if (steps.empty()) co_return failed(UpdateError::NotPublished());
            co_return failed(UpdateError::MissingBridge{url});
        }

        auto parsed = parse_manifest(**got);
        got->reset();
        if (!parsed) co_return failed(UpdateError::Manifest{url, std::move(parsed.error())});
        if (std::holds_alternative<UnsupportedSchema>(*parsed)) {
            co_return unavailable(UnavailableReason::AppTooOld);
        }
        Release release = std::get<Release>(std::move(*parsed));

        if (release.protocol_version > SUPPORTED_PROTOCOL_VERSION) {
            co_return unavailable(UnavailableReason::AppTooOld);
        }
        if (release.hardware_revision != *device.hardware_revision) {
            co_return unavailable(UnavailableReason::WrongHardware);
        }
        // Loops are told by version: two bridge URLs serving one version are a loop too.
        if (!seen.insert(release.version).second) {
            co_return failed(UpdateError::Loop{release.version});
        }
        if (!is_newer(release.version, device.version)) {
            if (!steps.empty()) co_return failed(UpdateError::StaleBridge{release.version});
            std::optional<std::string> ahead_of;
            if (release.version != device.version) ahead_of = release.version;
            co_return UpdateCheck{UpdateCheck::UpToDate{std::move(ahead_of)}};
        }

        // Every requirement is tested against what the device runs now.
        std::optional<std::string> next;
        if (release.requirement && !is_at_least(device.version, release.requirement->firmware)) {
            next = release.requirement->bridge;
        }
        steps.push_back(std::move(release));
        if (!next) break;
        url = std::move(*next);
    }
    std::reverse(steps.begin(), steps.end());
    co_return UpdateCheck{UpdateCheck::Available{std::move(steps)}};
}

rt::Async<Outcome> check_firmware(http::Client client, DeviceFirmware device, Channel channel,
                                  std::string base) {
    ManifestFetch fetch = [client](std::string url) { return http_get(client, std::move(url)); };
    co_return co_await plan_update(std::move(device), channel, std::move(fetch), std::move(base));
}

}  // namespace korvane::releases
