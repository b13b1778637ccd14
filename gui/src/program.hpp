#pragma once
// The program from start to end: settings, installation id, telemetry, "App started", the
// runtime, the Qt application with the fonts and theme, the main window and its event loop;
// then the runtime is released, then telemetry.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/app/telemetry.hpp"
#include "main_window.hpp"

namespace korvane::rt {
class Runtime;
}
namespace korvane::app {
class DriverLogging;
class Root;
struct Config;
struct Settings;
}  // namespace korvane::app

namespace korvane::gui {

class QtUi;

// What tests see of a run. `main` passes none.
struct ProgramHooks {
    // Each step as it is done: "settings", "installation id", "telemetry", "App started",
    // "runtime", "window", "runtime released", "telemetry released".
    std::function<void(std::string_view step)> step;
    // Once the runtime runs.
    std::function<void(rt::Runtime& runtime)> runtime_started;
    // Once the main window is shown, before the event loop runs.
    std::function<void(MainWindow& window)> window_shown;
    // In place of the standard telemetry options (the collector URL still comes from the
    // configuration unless these set one).
    std::optional<app::TelemetryOptions> telemetry;
};

// The process's exit code: 0 after a normal quit.
int run_program(int argc, char** argv, const ProgramHooks& hooks = {});

// The main window as the program keeps it open: the page entities it owns, and its widget.
struct OpenWindow {
    std::shared_ptr<app::Root> root;
    std::shared_ptr<app::AppUpdate> app_update;
    std::shared_ptr<app::DriverLogging> driver_logging;
    std::unique_ptr<MainWindow> window;
};

// The root on the configuration's hardware and the settings given, and the window with every
// page on it, not shown yet. On the GUI thread, once the Qt application and the brand are up.
std::expected<OpenWindow, std::string> open_main_window(rt::Runtime& runtime,
                                                        const app::Config& config,
                                                        const app::Settings& settings,
                                                        const std::shared_ptr<QtUi>& ui);

}  // namespace korvane::gui
