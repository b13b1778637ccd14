#pragma once
// The Logging card of the J2534 Driver page: the switch that turns the driver's debug logging on
// or off by rewriting j2534.toml, and the button that opens the driver's log folder. The root
// view creates the entity once; the file is read only then, on the runtime's blocking pool.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvane/app/config.hpp"
#include "korvane/app/ui.hpp"
#include "korvane/releases/driver_config.hpp"
#include "korvane/sys/options.hpp"

namespace korvane::rt {
class Runtime;
}

namespace korvane::app {

using DriverConfigRead = std::expected<releases::j2534::Config, releases::j2534::ConfigReadError>;

// Asks the desktop to show a folder; what the file manager then does is not waited for. The error
// is the text of why the request could not be made (no opener program, say).
using FolderOpener =
    std::function<std::expected<void, std::string>(const std::filesystem::path& folder)>;

struct DriverLoggingRecord {
    DriverConfigRead config;  // what reading j2534.toml gave
    std::optional<std::filesystem::path> config_path;
    std::optional<std::filesystem::path> logs_path;
    FolderOpener open_folder;
};

class DriverLogging : public Observable {
  public:
    // Reads j2534.toml from its place (a missing file is the default configuration) and logs a
    // read failure; never fails. The opener is the shell's open action of the platform.
    static DriverLoggingRecord load(const Config& config);
    static DriverLoggingRecord load_at(std::optional<std::filesystem::path> config_path,
                                       std::optional<std::filesystem::path> logs_path,
                                       FolderOpener open_folder);

    // The shell's open action of the platform (`sys::open_folder`), as a FolderOpener.
    static FolderOpener platform_opener(sys::Options platform);

    static std::shared_ptr<DriverLogging> create(std::shared_ptr<Ui> ui,
                                                 DriverLoggingRecord record);
    // The entity at once, with the default configuration, while `load` reads the file on the
    // runtime's blocking pool; what it read is applied on the GUI thread, unless a switch change
    // has replaced the file by then.
    static std::shared_ptr<DriverLogging> open(rt::Runtime& runtime, std::shared_ptr<Ui> ui,
                                               const Config& config);

    // Writes j2534.toml with level debug (on) or without a level (off).
    void set_debug_logging(bool on);
    // Makes the log folder (and the folders above it) and opens it; a failure of either is
    // notified ("Could not open the logs folder: {}").
    void open_logs_folder();

    // The switch: on exactly when the file was read and sets debug or trace.
    bool debug_logging() const;
    const DriverConfigRead& config() const { return record_.config; }
    const std::optional<std::filesystem::path>& config_path() const { return record_.config_path; }
    const std::optional<std::filesystem::path>& logs_path() const { return record_.logs_path; }

  private:
    DriverLogging(std::shared_ptr<Ui> ui, DriverLoggingRecord record)
        : ui_(std::move(ui)), record_(std::move(record)) {}
    std::shared_ptr<Ui> ui_;
    DriverLoggingRecord record_;
    bool written_ = false;  // a switch change has written the file
};

}  // namespace korvane::app
