// j2534.toml with toml++ (header-only, without exceptions, with the features of TOML 1.1 that
// toml++ has).

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "korvane/core/folders.hpp"
#include "korvane/core/json.hpp"
#include "korvane/releases/driver_config.hpp"
#include "regular_file.hpp"
#include "toml_screen.hpp"

namespace korvane::releases::j2534 {

namespace {

constexpr std::array<std::string_view, 6> kLevelNames = {"off",  "error", "warn",
                                                         "info", "debug", "trace"};

std::optional<LogLevel> level_named(std::string_view name) {
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
        if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
    }
    return std::nullopt;
}

std::string kind_of(int code) {
    switch (code) {
        case EACCES:
        case EPERM:
            return "permission denied";
        case ENOENT:
            return "entity not found";
        case EISDIR:
            return "is a directory";
        case ENOTDIR:
            return "not a directory";
        case EEXIST:
            return "entity already exists";
        case EROFS:
            return "read-only filesystem or storage medium";
        case ENOSPC:
            return "no storage space";
        default:
            return "other error";
    }
}

std::string at(const toml::source_region& where) {
    return fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
}

std::string expected_level(const toml::node& node) {
    return "invalid value for `level`: expected one of `off`, `error`, `warn`, `info`, `debug`, "
           "`trace`" +
           at(node.source());
}

// `level`: a level's name, or a table whose one key is the name and whose value is empty.
std::expected<LogLevel, std::string> read_level(const toml::node& node) {
    if (const auto* name = node.as_string()) {
        if (auto level = level_named(name->get())) return *level;
        return std::unexpected(expected_level(node));
    }
    if (const auto* table = node.as_table()) {
        if (table->size() != 1) return std::unexpected(expected_level(node));
        const auto entry = table->begin();
        const toml::key& key = entry->first;
        const toml::node& value = entry->second;
        auto level = level_named(key.str());
        const bool empty = (value.is_table() && value.as_table()->empty()) ||
                           (value.is_array() && value.as_array()->empty());
        if (!level || !empty) return std::unexpected(expected_level(node));
        return *level;
    }
    return std::unexpected(expected_level(node));
}

}  // namespace

std::string_view level_name(LogLevel level) {
    return kLevelNames.at(static_cast<std::size_t>(level));
}

IoError IoError::from_errno(int code) {
    return IoError{code, std::strerror(code), kind_of(code)};
}

std::string ConfigReadError::text() const {
    if (const auto* r = std::get_if<Read>(&value)) {
        return fmt::format("Couldn't read {}: {}", r->path.string(), r->error.text());
    }
    const auto& i = std::get<Invalid>(value);
    return fmt::format("{} isn't a valid config: {}", i.path.string(), i.error);
}

std::string ConfigWriteError::text() const {
    if (const auto* s = std::get_if<Serialize>(&value)) {
        return fmt::format("Couldn't write the config: {}", s->error);
    }
    const auto& w = std::get<Write>(value);
    return fmt::format("Couldn't write {}: {}", w.path.string(), w.error.text());
}

std::optional<std::filesystem::path> driver_config_path() {
    auto roaming = folders::roaming_app_data();
    if (!roaming) return std::nullopt;
    return *roaming / "Korvane" / "j2534.toml";
}

std::optional<std::filesystem::path> driver_logs_folder() {
    auto local = folders::local_app_data();
    if (!local) return std::nullopt;
    return *local / "Korvane" / "J2534 logs";
}

std::expected<Config, std::string> parse_driver_config(std::string_view text,
                                                       const std::filesystem::path& path) {
    // The parser is given only a text of TOML's form, within the size and nesting bounds.
    if (text.size() > kMaxConfigBytes) {
        return std::unexpected(std::string("the file is larger than 1 MiB"));
    }
    if (!json::is_valid_utf8(text)) return std::unexpected(std::string("the text is not UTF-8"));
    auto screened = detail::screen_toml(text);
    if (!screened) return std::unexpected(std::move(screened.error()));
    toml::parse_result parsed = toml::parse(*screened, std::string_view(path.string()));
    if (!parsed) {
        return std::unexpected(std::string(parsed.error().description()) +
                               at(parsed.error().source()));
    }
    const toml::table& root = parsed.table();
    const toml::node* log = root.get("log");
    if (log == nullptr) return Config{};
    const toml::table* table = log->as_table();
    if (table == nullptr) {
        return std::unexpected("invalid type for `log`: expected a table" + at(log->source()));
    }
    const toml::node* level = table->get("level");
    if (level == nullptr) return Config{};
    auto read = read_level(*level);
    if (!read) return std::unexpected(std::move(read.error()));
    return Config{LogConfig{*read}};
}

std::expected<Config, ConfigReadError> read_driver_config(const std::filesystem::path& path) {
    auto failed = [&](IoError error) {
        return std::unexpected(ConfigReadError{ConfigReadError::Read{path, std::move(error)}});
    };
    // Anything that is no regular file (a pipe, a device), and a file past the bound, is no
    // configuration of ours: as if there were none.
    auto read = detail::read_regular_file(path, kMaxConfigBytes);
    if (!read) return failed(std::move(read.error()));
    if (!*read) return Config{};
    const std::string& text = **read;
    if (!json::is_valid_utf8(text)) {
        return failed(IoError{0, "stream did not contain valid UTF-8", "invalid data"});
    }
    auto config = parse_driver_config(text, path);
    if (!config) {
        return std::unexpected(
            ConfigReadError{ConfigReadError::Invalid{path, std::move(config.error())}});
    }
    return *config;
}

std::string driver_config_text(const Config& config) {
    toml::table log;
    if (config.log.level) log.insert("level", std::string(level_name(*config.log.level)));
    toml::table root;
    root.insert("log", std::move(log));
    std::ostringstream out;
    out << toml::toml_formatter(root, toml::format_flags::none);
    return std::string(kConfigHeader) + out.str() + "\n";
}

std::expected<void, ConfigWriteError> write_driver_config(const Config& config,
                                                          const std::filesystem::path& path) {
    auto failed = [&](IoError error) {
        return std::unexpected(ConfigWriteError{ConfigWriteError::Write{path, std::move(error)}});
    };
    const std::string text = driver_config_text(config);
    std::error_code made;
    std::filesystem::create_directories(path.parent_path(), made);
    if (made) return failed(IoError::from_errno(made.value()));
    // The rename below would replace even a file marked read-only; such a file is kept, as the
    // write of its content would be refused.
    std::error_code ignored;
    const auto status = std::filesystem::status(path, ignored);
    if (std::filesystem::is_regular_file(status) &&
        (status.permissions() & std::filesystem::perms::owner_write) ==
            std::filesystem::perms::none) {
        return failed(IoError::from_errno(EACCES));
    }
    auto written = folders::replace_file(path, text);
    if (!written) return failed(IoError{0, written.error().text(), "other error"});
    return {};
}

}  // namespace korvane::releases::j2534
