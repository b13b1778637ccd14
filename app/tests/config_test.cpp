// The configuration: the build settings, then the environment's overrides.

#include "korvane/app/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "korvane/build_config.hpp"

namespace app = korvane::app;
namespace build = korvane::build;

namespace {

// Reads the variables from a map, so the tests neither depend on the process environment nor
// change it. An absent name gives a null pointer, as getenv does, while a present but empty one
// gives "", and the tests below need that difference. The pointers stay valid because the map
// outlives the call.
app::Config with(const std::map<std::string, std::string>& environment) {
    return app::Config::from_environment([&](const char* name) -> const char* {
        auto it = environment.find(name);
        return it == environment.end() ? nullptr : it->second.c_str();
    });
}

}  // namespace

TEST(Config, TheBuildSettingsWhenNothingIsSet) {
    // An empty environment has to give the same configuration as the build settings alone, so both
    // go through the same checks.
    for (const app::Config& c : {app::Config::build_settings(), with({})}) {
        EXPECT_EQ(c.app_version, build::kAppVersion);
        EXPECT_EQ(c.releases_base_url, build::kReleasesBaseUrl);
        EXPECT_EQ(c.faro_collector_url, build::kFaroCollectorUrl);
        EXPECT_EQ(c.expected_signer, build::kExpectedSigner);
        EXPECT_EQ(c.ca_file, std::nullopt);
        EXPECT_EQ(c.sim_bus, std::nullopt);
        EXPECT_EQ(c.codesign_ca_file, std::nullopt);
        EXPECT_EQ(c.msiexec, "/usr/bin/msiexec");
        EXPECT_EQ(c.wineprefix, std::nullopt);
        EXPECT_EQ(c.otel_resource_attributes, std::nullopt);
    }
}

TEST(Config, EachVariableOverridesItsSettingAndAnEmptyOneCountsAsUnset) {
    // Each value differs from its default, so a variable that was ignored or stored in the wrong
    // setting shows up below.
    app::Config c = with({
        {"KORVANE_RELEASES_BASE_URL", "https://127.0.0.1:4443"},
        {"KORVANE_FARO_COLLECTOR_URL", "https://127.0.0.1:4444/collect/k"},
        {"KORVANE_CA_FILE", "/tmp/ca.pem"},
        {"KORVANE_SIM_BUS", "/tmp/bus.sock"},
        {"KORVANE_CODESIGN_CA_FILE", "/tmp/codesign.pem"},
        {"KORVANE_MSIEXEC", "/opt/wine/bin/msiexec"},
        {"WINEPREFIX", "/tmp/prefix"},
        {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test"},
    });
    EXPECT_EQ(c.releases_base_url, "https://127.0.0.1:4443");
    EXPECT_EQ(c.faro_collector_url, "https://127.0.0.1:4444/collect/k");
    EXPECT_EQ(c.ca_file, "/tmp/ca.pem");
    EXPECT_EQ(c.sim_bus, "/tmp/bus.sock");
    EXPECT_EQ(c.codesign_ca_file, "/tmp/codesign.pem");
    EXPECT_EQ(c.msiexec, "/opt/wine/bin/msiexec");
    EXPECT_EQ(c.wineprefix, "/tmp/prefix");
    EXPECT_EQ(c.otel_resource_attributes, "deployment.environment=test");
    EXPECT_EQ(c.app_version, build::kAppVersion) << "not an environment setting";

    // What an empty variable falls back to depends on the setting: the build's address for the
    // releases, nothing for the simulated bus, and the fixed path for msiexec.
    app::Config empty =
        with({{"KORVANE_RELEASES_BASE_URL", ""}, {"KORVANE_SIM_BUS", ""}, {"KORVANE_MSIEXEC", ""}});
    EXPECT_EQ(empty.releases_base_url, build::kReleasesBaseUrl);
    EXPECT_EQ(empty.sim_bus, std::nullopt);
    EXPECT_EQ(empty.msiexec, "/usr/bin/msiexec");
}

// The registry's stand-in is found from here, not by the layers below reading HOME themselves.
TEST(Config, TheWinePrefixDefaultsToTheHomeFolders) {
    // WINEPREFIX wins when it is not empty. Otherwise an absolute HOME gives the prefix, "/home/u"
    // becoming "/home/u/.wine". A relative, empty or missing HOME gives none, so the prefix never
    // depends on the current folder.
    const struct {
        std::map<std::string, std::string> environment;
        std::optional<std::string> prefix;
    } cases[] = {
        {{{"HOME", "/home/u"}}, "/home/u/.wine"},
        {{{"HOME", "/home/u"}, {"WINEPREFIX", "/tmp/prefix"}}, "/tmp/prefix"},
        {{{"HOME", "/home/u"}, {"WINEPREFIX", ""}}, "/home/u/.wine"},
        {{{"HOME", "relative"}}, std::nullopt},
        {{{"HOME", ""}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The message prints HOME to identify the failing row, with a substitute text because at()
        // throws on a missing key.
        EXPECT_EQ(with(c.environment).wineprefix, c.prefix)
            << (c.environment.contains("HOME") ? c.environment.at("HOME") : "no HOME");
    }
}
