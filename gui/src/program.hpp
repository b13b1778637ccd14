#pragma once
// The program from start to end: settings, installation id, telemetry, "App started", the
// runtime, the Qt application with the fonts and theme, the main window and its event loop;
// then the runtime is released, then telemetry.

#include <functional>
#include <optional>
#include <string_view>

#include "korvane/app/telemetry.hpp"

namespace korvane::rt {
class Runtime;
}

namespace korvane::gui {

class MainWindow;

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

}  // namespace korvane::gui
