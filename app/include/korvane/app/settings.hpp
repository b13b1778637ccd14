#pragma once
// The user's settings between runs: the update channel, the usage-data switch and the
// installation id, kept in settings.json in the roaming application-data folder.
//
// Reading never fails: whatever is wrong with the file gives the defaults, and so does a file
// larger than kMaxSettingsBytes or nesting deeper than kMaxSettingsDepth, which is refused before
// it is parsed (its tree would cost memory without bound). Writing replaces the
// whole file (through a new file renamed over it, so that an interrupted save never leaves a
// broken one) and reports its error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/core/json.hpp"
#include "korvane/releases/channel.hpp"

namespace korvane::app {

// The update channel is the release catalogue's: its value selects the firmware manifest.
using Channel = releases::Channel;

std::string_view channel_name(Channel channel);   // "stable", "beta", "nightly"
std::string_view channel_label(Channel channel);  // "Stable", "Beta", "Nightly"

inline constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t kMaxSettingsDepth = std::size_t{1} << 17;  // 131,072 levels

struct Settings {
    Channel channel = Channel::Stable;
    bool telemetry = true;
    std::optional<std::string> installation_id;

    bool operator==(const Settings&) const = default;
};

struct SettingsError {
    enum class Kind : std::uint8_t { NoConfigDirectory, Io };
    Kind kind = Kind::Io;
    std::string detail;  // Io: the system's text

    // "There is no config directory", or the system's text of the failure.
    std::string text() const;
};

// RoamingAppData/Korvane/settings.json; none when the folder cannot be obtained. Creates nothing.
std::optional<std::filesystem::path> settings_path();

Settings load_settings();
std::expected<void, SettingsError> save_settings(const Settings& settings);

// The record's installation id; when it has none, 32 random lower-case hexadecimal digits are
// made, stored in the record and saved (a failed save is ignored).
std::string ensure_installation_id(Settings& settings);

// The pieces, for the operations above and their tests.
std::expected<Settings, json::Error> parse_settings(std::string_view text);
std::string settings_text(const Settings& settings);  // the file's exact bytes
Settings load_settings_at(const std::optional<std::filesystem::path>& path);
std::expected<void, SettingsError> save_settings_at(
    const std::optional<std::filesystem::path>& path, const Settings& settings);

}  // namespace korvane::app
