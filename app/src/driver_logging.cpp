/*
 * Reads and replaces the J2534 driver's config file to show and switch its debug logging, and
 * opens the folder of its logs. The state is one record: the last config or the error reading it,
 * the two paths and the folder opener. `load` and `load_at` read the file on the calling thread;
 * `open` hands out an entity with the default config at once and applies the file's content later
 * through `run_job`. A switch change can come before that read is applied, and `written_` then
 * makes the written config win.
 */
#include "korvane/app/driver_logging.hpp"

#include "jobs.hpp"
#include "korvane/app/driver.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/sys/shell.hpp"

namespace korvane::app {

namespace {

namespace j2534 = releases::j2534;

constexpr std::string_view kTarget = log::targets::kGuiDriverLogging;

// The record before the file is read: its places, the default configuration and the opener.
DriverLoggingRecord unread(const Config& config) {
    return DriverLoggingRecord{j2534::Config{}, j2534::driver_config_path(),
                               j2534::driver_logs_folder(),
                               DriverLogging::platform_opener(DriverServices::platform_of(config))};
}

// Reads the file (none: the default configuration) and logs a failure.
DriverConfigRead read_config(const std::optional<std::filesystem::path>& config_path) {
    // Having no path counts as success with the default config, so nothing is logged and the card
    // shows no failure.
    DriverConfigRead config =
        config_path ? j2534::read_driver_config(*config_path) : DriverConfigRead(j2534::Config{});
    if (!config) {
        if (const auto* read = std::get_if<j2534::ConfigReadError::Read>(&config.error().value)) {
            KLOG_WARN(kTarget, "Could not read the J2534 driver's config",
                      {"kind", read->error.kind});
        } else {
            KLOG_WARN(kTarget, "The J2534 driver's config is invalid");
        }
    }
    return config;
}

rt::Async<DriverConfigRead> read_config_on_pool(rt::Runtime& runtime,
                                                std::optional<std::filesystem::path> config_path) {
    // The lambda's reference stays good across the thread change because `config_path` is a
    // by-value parameter, kept in the coroutine's frame until the read is over.
    auto read = [&config_path] { return read_config(config_path); };
    co_return co_await runtime.run_blocking(read);
}

}  // namespace

FolderOpener DriverLogging::platform_opener(sys::Options platform) {
    // The closure owns its platform options, so the opener can outlive the `Config` it was made
    // from.
    return [platform = std::move(platform)](
               const std::filesystem::path& folder) -> std::expected<void, std::string> {
        if (auto opened = sys::open_folder(platform, folder); !opened) {
            return std::unexpected(opened.error().text());
        }
        return {};
    };
}

DriverLoggingRecord DriverLogging::load(const Config& config) {
    DriverLoggingRecord record = unread(config);
    record.config = read_config(record.config_path);
    return record;
}

DriverLoggingRecord DriverLogging::load_at(std::optional<std::filesystem::path> config_path,
                                           std::optional<std::filesystem::path> logs_path,
                                           FolderOpener open_folder) {
    // The read has to come before the moves below, which give the path away.
    DriverConfigRead config = read_config(config_path);
    return DriverLoggingRecord{std::move(config), std::move(config_path), std::move(logs_path),
                               std::move(open_folder)};
}

std::shared_ptr<DriverLogging> DriverLogging::create(std::shared_ptr<Ui> ui,
                                                     DriverLoggingRecord record) {
    return std::shared_ptr<DriverLogging>(new DriverLogging(std::move(ui), std::move(record)));
}

std::shared_ptr<DriverLogging> DriverLogging::open(rt::Runtime& runtime, std::shared_ptr<Ui> ui,
                                                   const Config& config) {
    auto logging = create(ui, unread(config));
    // The weak pointer lets the entity go while the read is still running; its result is then
    // dropped.
    run_job(runtime, std::move(ui), std::weak_ptr<DriverLogging>(logging),
            read_config_on_pool(runtime, logging->record_.config_path),
            [](DriverLogging& self, rt::TaskResult<DriverConfigRead> read) {
                // Dropped when the runtime ended the task, or when a switch change has replaced
                // the file meanwhile: the card then shows what was written.
                if (!read || self.written_) return;
                // A failed read is stored too, since the card takes its failure line from it.
                self.record_.config = std::move(*read);
                self.changed();
            });
    return logging;
}

// Trace counts as on, though the switch itself writes Debug. A config that failed to read, or that
// names no level, shows as off.
bool DriverLogging::debug_logging() const {
    if (!record_.config || !record_.config->log.level) return false;
    const j2534::LogLevel level = *record_.config->log.level;
    return level == j2534::LogLevel::Debug || level == j2534::LogLevel::Trace;
}

void DriverLogging::set_debug_logging(bool on) {
    if (!record_.config_path) return;
    // Starts from the default config and not from the one read, so the file's other settings are
    // not carried over. This also lets the switch replace a file that could not be parsed.
    j2534::Config config;
    if (on) config.log.level = j2534::LogLevel::Debug;
    if (auto written = j2534::write_driver_config(config, *record_.config_path)) {
        KLOG_INFO(kTarget, "J2534 driver debug logging changed", {"on", on});
        // The record and `written_` change only after a successful write. When the write fails,
        // the old config stays and a read still under way may be applied.
        record_.config = config;
        written_ = true;
    } else {
        ui_->notify("Could not save the setting: " + written.error().text());
    }
    changed();
}

void DriverLogging::open_logs_folder() {
    if (!record_.logs_path) return;
    std::error_code error;
    // A folder that already exists is no error here, and one missing so far is created so that
    // there is something to open.
    std::filesystem::create_directories(*record_.logs_path, error);
    if (error) {
        ui_->notify("Could not open the logs folder: " + error.message());
        return;
    }
    // With an empty opener the call ends quietly, the folder having been created.
    if (!record_.open_folder) return;
    // The opener runs on its own; only a failure to start it is known here.
    if (auto opened = record_.open_folder(*record_.logs_path); !opened) {
        ui_->notify("Could not open the logs folder: " + opened.error());
    }
}

}  // namespace korvane::app
