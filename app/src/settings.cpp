#include "korvane/app/settings.hpp"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <array>
#include <chrono>
#include <fstream>
#include <new>
#include <system_error>

#include "korvane/app/random.hpp"
#include "korvane/core/file_lock.hpp"
#include "korvane/core/folders.hpp"

namespace korvane::app {

namespace {

constexpr std::array<Channel, 3> kChannels = {Channel::Stable, Channel::Beta, Channel::Nightly};

std::optional<Channel> channel_named(std::string_view name) {
    for (Channel c : kChannels) {
        if (channel_name(c) == name) return c;
    }
    return std::nullopt;
}

// A stored name, or the one-key object form {"nightly": null}.
std::expected<Channel, json::Error> read_channel(const json::Value& value, json::Context context) {
    constexpr std::string_view kExpected = "one of `stable`, `beta`, `nightly`";
    if (auto name = value.as_string()) {
        if (auto c = channel_named(*name)) return *c;
        return std::unexpected(context.invalid_value(value, kExpected));
    }
    if (value.type() == json::Type::Object) {
        auto members = value.members();
        if (members.size() != 1)
            return std::unexpected(
                context.invalid_length(members.size(), value, "a map with one key"));
        auto c = channel_named(members[0].key);
        if (!c) return std::unexpected(context.invalid_value(value, kExpected));
        if (!members[0].value.is_null()) {
            return std::unexpected(context.invalid_type(members[0].value, "unit variant"));
        }
        return *c;
    }
    return std::unexpected(context.invalid_type(value, "enum Channel"));
}

std::expected<Settings, json::Error> settings_record(const json::Value& value,
                                                     json::Context context) {
    json::Record rec(value, "struct Settings", context);
    Settings s;
    s.channel = rec.defaulted("channel", Channel::Stable, read_channel);
    s.telemetry = rec.defaulted<bool>("telemetry", true);
    s.installation_id = rec.defaulted<std::optional<std::string>>("installation_id", std::nullopt);
    return rec.finish(std::move(s));
}

// Whether containers nest deeper than `limit` anywhere in the text (brackets inside strings do
// not count). One pass, no allocation.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The file's bytes, or why there are none. A file of more than kMaxSettingsBytes is refused as
// invalid (checked before reading, and again while reading, for a file that grows or reports no
// size). Only a regular file is opened: anything else at the path (a folder, a pipe that would
// block the start, a device) is there but cannot be read.
struct FileBytes {
    SettingsRead read = SettingsRead::Read;  // Read (with the bytes), Missing, Unreadable, Invalid
    std::string text;
};

FileBytes read_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {SettingsRead::Missing, {}};
    if (ec || status.type() != std::filesystem::file_type::regular) {
        return {SettingsRead::Unreadable, {}};
    }
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxSettingsBytes) return {SettingsRead::Invalid, {}};
    FileBytes file;
    std::array<char, 16 * 1024> chunk;
#ifdef _WIN32
    // Opened with every sharing, delete too: another copy's save is then refused only for as
    // long as this read lasts, which its replace waits out (a stream holds the file without
    // delete sharing, and the save would fail).
    HANDLE in = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return {SettingsRead::Unreadable, {}};
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            CloseHandle(in);
            return {SettingsRead::Unreadable, {}};
        }
        if (got == 0) break;
        file.text.append(chunk.data(), got);
        if (file.text.size() > kMaxSettingsBytes) {
            CloseHandle(in);
            return {SettingsRead::Invalid, {}};
        }
    }
    CloseHandle(in);
#else
    std::ifstream in(path, std::ios::binary);
    if (!in) return {SettingsRead::Unreadable, {}};
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        file.text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (file.text.size() > kMaxSettingsBytes) return {SettingsRead::Invalid, {}};
    }
    if (in.bad()) return {SettingsRead::Unreadable, {}};
#endif
    return file;
}

// A name that replace_file gives its new file beside settings.json: ".settings.json." followed by
// eight hexadecimal digits and ".tmp".
bool is_temporary_name(std::string_view name) {
    constexpr std::string_view kHead = ".settings.json.";
    constexpr std::string_view kTail = ".tmp";
    if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
    const std::string_view digits =
        name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
    return digits.size() == 8 &&
           digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void copy_field(const Settings& from, Settings& to, SettingsField field) {
    switch (field) {
        case SettingsField::Channel:
            to.channel = from.channel;
            return;
        case SettingsField::Telemetry:
            to.telemetry = from.telemetry;
            return;
        case SettingsField::InstallationId:
            to.installation_id = from.installation_id;
            return;
    }
}

std::unexpected<SettingsError> io_error(std::string text) {
    return std::unexpected(SettingsError{SettingsError::Kind::Io, std::move(text)});
}

// One save, under the settings lock: `field` of `own` onto the file's record as it is now (no
// field: `own` whole), or `own` whole when the file holds no record. The lock is held from the
// read to the rename, so two saves never interleave and neither loses what the other wrote. A
// record the file already holds is not written again.
std::expected<void, SettingsError> save_onto_file(const std::optional<std::filesystem::path>& path,
                                                  const Settings& own,
                                                  std::optional<SettingsField> field,
                                                  std::chrono::milliseconds lock_wait) {
    if (!path) return std::unexpected(SettingsError{SettingsError::Kind::NoConfigDirectory, {}});
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return io_error(ec.message());
    auto lock = folders::FileLock::acquire(settings_lock_path(*path), lock_wait);
    if (!lock) {
        if (lock.error().kind == folders::LockError::Kind::Busy)
            return std::unexpected(SettingsError{SettingsError::Kind::Locked, {}});
        return io_error(lock.error().text());
    }
    const LoadedSettings now = read_settings_at(path);
    const bool has_record = now.read == SettingsRead::Read;
    Settings record = own;
    if (has_record && field) {
        record = now.settings;
        copy_field(own, record, *field);
    }
    if (has_record && record == now.settings) return {};
    // Written beside the old file and renamed over it: a save cut short leaves the old file, not
    // an empty one that would read as the defaults (losing the channel, the id, and the user's
    // choice about usage data).
    auto written = folders::replace_file(*path, settings_text(record));
    if (!written) return io_error(written.error().text());
    return {};
}

}  // namespace

std::string_view channel_name(Channel channel) {
    switch (channel) {
        case Channel::Stable:
            return "stable";
        case Channel::Beta:
            return "beta";
        case Channel::Nightly:
            return "nightly";
    }
    return "stable";
}

std::string_view channel_label(Channel channel) {
    switch (channel) {
        case Channel::Stable:
            return "Stable";
        case Channel::Beta:
            return "Beta";
        case Channel::Nightly:
            return "Nightly";
    }
    return "Stable";
}

std::string SettingsError::text() const {
    switch (kind) {
        case Kind::NoConfigDirectory:
            return "There is no config directory";
        case Kind::Locked:
            return "The settings stayed locked by another copy of Korvane";
        case Kind::Io:
            break;
    }
    return detail;
}

std::optional<std::filesystem::path> settings_path() {
    auto roaming = folders::roaming_app_data();
    if (!roaming) return std::nullopt;
    return *roaming / "Korvane" / "settings.json";
}

std::expected<Settings, json::Error> parse_settings(std::string_view text) {
    // The tree of a document costs memory for every byte and every level, so a document past
    // the bounds is refused before it is parsed. Within them a key the record does not name is
    // skipped however deeply its value nests (the parser and the tree never recurse).
    if (text.size() > kMaxSettingsBytes) {
        return std::unexpected(json::Error{"settings.json is larger than 1 MiB"});
    }
    if (nests_deeper_than(text, kMaxSettingsDepth)) {
        return std::unexpected(
            json::Error{fmt::format("settings.json nests deeper than {}", kMaxSettingsDepth)});
    }
    return json::read_document(text, settings_record,
                               json::ParseOptions{.depth_limit = json::no_depth_limit});
}

std::string settings_text(const Settings& settings) {
    json::Writer w(2);
    w.reserve(128);
    w.begin_object()
        .member("channel", channel_name(settings.channel))
        .member("telemetry", settings.telemetry)
        .key("installation_id");
    if (settings.installation_id) {
        w.value(*settings.installation_id);
    } else {
        w.null();
    }
    w.end_object();
    return w.take();
}

LoadedSettings read_settings_at(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    try {
        FileBytes file = read_file(*path);
        if (file.read == SettingsRead::Unreadable) {
            // What the user chose about usage data is not known: none is sent this run.
            Settings unknown;
            unknown.telemetry = false;
            return {unknown, SettingsRead::Unreadable};
        }
        if (file.read != SettingsRead::Read) return {Settings{}, file.read};
        auto parsed = parse_settings(file.text);
        if (!parsed) return {Settings{}, SettingsRead::Invalid};
        return {std::move(*parsed), SettingsRead::Read};
    } catch (const std::bad_alloc&) {
        return {Settings{}, SettingsRead::Invalid};  // within the bounds this cannot happen
    }
}

std::expected<void, SettingsError> save_settings_at(
    const std::optional<std::filesystem::path>& path, const Settings& settings,
    std::chrono::milliseconds lock_wait) {
    return save_onto_file(path, settings, std::nullopt, lock_wait);
}

std::expected<void, SettingsError> save_setting_at(const std::optional<std::filesystem::path>& path,
                                                   const Settings& own, SettingsField field,
                                                   std::chrono::milliseconds lock_wait) {
    return save_onto_file(path, own, field, lock_wait);
}

std::filesystem::path settings_lock_path(const std::filesystem::path& path) {
    std::filesystem::path lock = path;
    lock += ".lock";
    return lock;
}

LoadedSettings read_settings() {
    return read_settings_at(settings_path());
}

Settings load_settings() {
    return read_settings().settings;
}

std::expected<void, SettingsError> save_settings(const Settings& settings) {
    return save_settings_at(settings_path(), settings);
}

std::expected<void, SettingsError> save_setting(const Settings& own, SettingsField field) {
    return save_setting_at(settings_path(), own, field);
}

std::string ensure_installation_id(LoadedSettings& loaded) {
    Settings& settings = loaded.settings;
    if (settings.installation_id) return *settings.installation_id;
    std::string id = fmt::format("{:016x}{:016x}", secure_random_u64(), secure_random_u64());
    settings.installation_id = id;
    // A file that is there but could not be read is never replaced by what was not read from it.
    if (loaded.read != SettingsRead::Unreadable) {
        // This run uses the id even when it could not be kept.
        (void)save_setting(settings, SettingsField::InstallationId);
    }
    return id;
}

void remove_stale_temporary_files(std::chrono::seconds age) {
    auto path = settings_path();
    if (!path) return;
    std::error_code ec;
    std::filesystem::directory_iterator entries(path->parent_path(), ec);
    if (ec) return;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& entry : entries) {
        if (!is_temporary_name(entry.path().filename().string())) continue;
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
        const auto written = entry.last_write_time(entry_ec);
        if (entry_ec || now - written < age) continue;  // another copy of the program may be saving
        std::filesystem::remove(entry.path(), entry_ec);
    }
}

}  // namespace korvane::app
