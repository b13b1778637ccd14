// Another copy of the program, as far as its settings go, for the settings tests:
//
//     settings_saver channel|telemetry COUNT
//
// saves that one setting COUNT times onto settings.json in $XDG_CONFIG_HOME/Korvane, each time a
// new value (the channel goes round Stable, Beta, Nightly; usage data turns off and on, off
// first). Before each save after the first it reads the file and checks that it still holds the
// value saved last and the id the copy started with, whatever another copy saved meanwhile.
// Exits 0, or 1 with what went wrong on stderr.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "korvane/app/settings.hpp"

namespace app = korvane::app;

namespace {

int fail(std::string_view what, int save) {
    fmt::print(stderr, "settings_saver: {} (save {})\n", what, save);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: settings_saver channel|telemetry COUNT", 0);
    const std::string_view which = argv[1];
    const bool channel = which == "channel";
    if (!channel && which != "telemetry") return fail("no such setting", 0);
    const app::SettingsField field =
        channel ? app::SettingsField::Channel : app::SettingsField::Telemetry;
    const int count = std::atoi(argv[2]);
    constexpr std::array kChannels = {app::Channel::Stable, app::Channel::Beta,
                                      app::Channel::Nightly};

    app::Settings own = app::load_settings();
    const auto id = own.installation_id;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            const app::LoadedSettings now = app::read_settings();
            if (now.read != app::SettingsRead::Read) return fail("the file did not read", i);
            const bool kept = channel ? now.settings.channel == own.channel
                                      : now.settings.telemetry == own.telemetry;
            if (!kept) return fail("what this copy saved last is gone", i);
            if (now.settings.installation_id != id) return fail("the id changed", i);
        }
        if (channel) {
            own.channel = kChannels[static_cast<std::size_t>(i) % kChannels.size()];
        } else {
            own.telemetry = i % 2 == 1;
        }
        if (auto saved = app::save_setting(own, field); !saved) {
            return fail(saved.error().text(), i);
        }
        // Like a user's clicks, the saves come apart: for longer than a waiting copy's pause
        // between two tries of the lock, so that the other copy finds it free in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
