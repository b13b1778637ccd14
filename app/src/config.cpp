/*
 * Builds the app's settings in two layers: values fixed at build time, then overrides from
 * environment variables. The lookup is passed in, so the rules can run without the real
 * environment.
 */
#include "korvane/app/config.hpp"

#include <cstdlib>

#include "korvane/build_config.hpp"

namespace korvane::app {

Config Config::build_settings() {
    Config c;
    c.app_version = build::kAppVersion;
    c.releases_base_url = build::kReleasesBaseUrl;
    c.faro_collector_url = build::kFaroCollectorUrl;
    c.expected_signer = build::kExpectedSigner;
    c.support_email = build::kSupportEmail;
    c.copyright = build::kCopyright;
    return c;
}

Config Config::from_environment(const Lookup& lookup) {
    auto get = [&](const char* name) -> std::optional<std::string> {
        const char* value = lookup(name);
        // A variable set to nothing counts as unset, so it can't blank out a built-in address. It
        // also means that a value from get has a first character to read.
        if (value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    };
    Config c = build_settings();
    if (auto v = get("KORVANE_RELEASES_BASE_URL")) c.releases_base_url = *v;
    if (auto v = get("KORVANE_FARO_COLLECTOR_URL")) c.faro_collector_url = *v;
    c.ca_file = get("KORVANE_CA_FILE");
    c.sim_bus = get("KORVANE_SIM_BUS");
    c.codesign_ca_file = get("KORVANE_CODESIGN_CA_FILE");
    if (auto v = get("KORVANE_MSIEXEC")) c.msiexec = *v;
    c.wineprefix = get("WINEPREFIX");
    // WINEPREFIX wins; otherwise an absolute HOME such as /home/me gives /home/me/.wine, and a
    // relative one gives nothing.
    if (auto home = get("HOME"); !c.wineprefix && home && home->front() == '/') {
        c.wineprefix = *home + "/.wine";
    }
    c.otel_resource_attributes = get("OTEL_RESOURCE_ATTRIBUTES");
    return c;
}

Config Config::from_environment() {
    return from_environment([](const char* name) { return std::getenv(name); });
}

}  // namespace korvane::app
