#pragma once
// The user's settings between runs: the update channel, the usage-data switch and the
// installation id, kept in settings.json in the roaming application-data folder.
//
// Reading never fails: whatever is wrong with the file gives the defaults, and so does a file
// larger than kMaxSettingsBytes or nesting deeper than kMaxSettingsDepth, which is refused before
// it is parsed (its tree would cost memory without bound). What became of the file is told apart,
// so that a file that is there but could not be read is never replaced at start. Writing replaces
// the whole file (through a new file renamed over it, so that an interrupted save never leaves a
// broken one) and reports its error.
//
// Several copies of the program may run on one settings folder, each with its own record in
// memory. A save changes one setting: under a lock on settings.json.lock beside the file (never
// removed), it reads the file as it is now, sets that one field and replaces the file, so that
// what another copy saved meanwhile stays. Every write takes the lock, and one that cannot have
// it within kSettingsLockWait fails.

#include <chrono>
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
    enum class Kind : std::uint8_t { NoConfigDirectory, Locked, Io };
    Kind kind = Kind::Io;
    std::string detail;  // Io: the system's text

    // "There is no config directory", "The settings stayed locked by another copy of Korvane",
    // or the system's text of the failure.
    std::string text() const;
};

// A field of the record, as one save writes it.
enum class SettingsField : std::uint8_t { Channel, Telemetry, InstallationId };

// How long a save waits for another copy's save to end.
inline constexpr std::chrono::milliseconds kSettingsLockWait{5000};

// What reading the file came to.
enum class SettingsRead : std::uint8_t {
    Read,        // the file's record
    Missing,     // no file, or no settings path: the defaults
    Invalid,     // the file was read but holds no record (or is past the bounds): the defaults
    Unreadable,  // something is there but could not be read: the defaults with usage data off
};

struct LoadedSettings {
    Settings settings;
    SettingsRead read = SettingsRead::Missing;
};

// RoamingAppData/Korvane/settings.json; none when the folder cannot be obtained. Creates nothing.
std::optional<std::filesystem::path> settings_path();

// Reads settings.json. When something is at the path that could not be read (any failure but a
// missing file: no permission, a folder, a pipe, a read error), the choice about usage data is not
// known, so the record is the defaults with usage data off for this run.
LoadedSettings read_settings();
// The record alone.
Settings load_settings();
// Writes the whole record.
std::expected<void, SettingsError> save_settings(const Settings& settings);
// Saves one field of `own`, this copy's record, onto the file as it is now; the file's other
// fields stay as they are there. When the file holds no record (missing, unreadable or invalid),
// `own` is written whole: it is the best this copy knows of the other fields.
std::expected<void, SettingsError> save_setting(const Settings& own, SettingsField field);

// The record's installation id; when it has none, 32 random lower-case hexadecimal digits are
// made, stored in the record and saved onto the file as it is now, unless the file could not be
// read (a file that was never read is not replaced by the defaults; a failed save is ignored).
std::string ensure_installation_id(LoadedSettings& loaded);

// Removes what interrupted saves left in the settings folder: the files named as replace_file
// names its new file beside settings.json, last written at least `age` ago (a younger one may
// belong to a save still running in another copy of the program). Nothing else is touched.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};
void remove_stale_temporary_files(std::chrono::seconds age = kStaleTemporaryAge);

// The pieces, for the operations above and their tests.
std::expected<Settings, json::Error> parse_settings(std::string_view text);
std::string settings_text(const Settings& settings);  // the file's exact bytes
LoadedSettings read_settings_at(const std::optional<std::filesystem::path>& path);
std::expected<void, SettingsError> save_settings_at(
    const std::optional<std::filesystem::path>& path, const Settings& settings,
    std::chrono::milliseconds lock_wait = kSettingsLockWait);
std::expected<void, SettingsError> save_setting_at(
    const std::optional<std::filesystem::path>& path, const Settings& own, SettingsField field,
    std::chrono::milliseconds lock_wait = kSettingsLockWait);
// The lock file of the settings file at `path`: settings.json.lock beside it.
std::filesystem::path settings_lock_path(const std::filesystem::path& path);

}  // namespace korvane::app
