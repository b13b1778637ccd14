#include "program.hpp"

#include <QApplication>
#include <QLayout>

#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "brand.hpp"
#include "kit/group_box.hpp"
#include "korvane/app/app_update.hpp"
#include "korvane/app/config.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/app/driver_logging.hpp"
#include "korvane/app/hardware.hpp"
#include "korvane/app/root.hpp"
#include "korvane/app/settings.hpp"
#include "korvane/app/shell_views.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/fetch.hpp"
#include "main_window.hpp"
#include "pages/device_page.hpp"
#include "pages/driver_page.hpp"
#include "pages/logging_card.hpp"
#include "qt_ui.hpp"

namespace korvane::gui {

namespace {

constexpr std::string_view kTarget = log::targets::kGui;

#if defined(_WIN32)
constexpr std::string_view kOs = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#else
constexpr std::string_view kOs = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// A fatal error: reported through telemetry first, then on the standard error stream. The
// caller ends the program, releasing what it holds on the way out.
int fatal(const std::string& message) {
    app::report_panic(app::PanicInfo{.message = message, .location = std::nullopt});
    std::fprintf(stderr, "korvane: %s\n", message.c_str());
    std::fflush(stderr);
    return 1;
}

}  // namespace

std::expected<OpenWindow, std::string> open_main_window(rt::Runtime& runtime,
                                                        const app::Config& config,
                                                        const app::Settings& settings,
                                                        const std::shared_ptr<QtUi>& ui) {
    OpenWindow w;
    auto made = app::Root::create(app::RootContext{.runtime = &runtime,
                                                   .ui = ui,
                                                   .config = config,
                                                   .hardware = app::open_hardware(config),
                                                   .settings = settings});
    if (!made) return std::unexpected(made.error());
    w.root = std::move(*made);
    w.app_update = app::AppUpdate::create(app::AppUpdateContext{
        .runtime = &runtime,
        .ui = ui,
        .client = w.root->client(),
        .manifest_url = releases::app_manifest_url(config.releases_base_url),
        .app_version = config.app_version,
    });
    // The window's hooks and pages hold the root, and what it owns, weakly: the window owns it.
    std::weak_ptr<app::Root> weak = w.root;
    MainWindow::Parts parts{
        .ui = ui,
        .app_update = w.app_update,
        .confirm_close =
            [weak] {
                auto root = weak.lock();
                return !root || root->confirm_close();
            },
        .observe = [weak](std::function<void()> fn) -> app::Subscription {
            if (auto root = weak.lock()) return root->observe(std::move(fn));
            return {};
        },
        .settings =
            SettingsPage::Actions{
                .view =
                    [weak] {
                        auto root = weak.lock();
                        if (!root) return app::settings_view(app::Channel::Stable, false, false);
                        return app::settings_view(root->settings().channel, root->update_running(),
                                                  app::telemetry_enabled.load());
                    },
                .set_channel =
                    [weak](app::Channel c) {
                        if (auto root = weak.lock()) root->set_channel(c);
                    },
                .set_usage_data =
                    [weak](bool on) {
                        if (auto root = weak.lock()) root->set_usage_data(on);
                    },
            },
        .about =
            AboutPage::Content{
                .app_version = config.app_version,
                .support_email = config.support_email,
                .copyright = config.copyright,
                .device =
                    [weak] {
                        auto root = weak.lock();
                        const app::ConnectedDevice* device =
                            root ? root->device_controller()->connected_device() : nullptr;
                        if (!device) return std::optional<app::AboutDevice>();
                        return std::optional(app::about_device(device->firmware, device->usb));
                    },
            },
    };
    w.window = std::make_unique<MainWindow>(std::move(parts));
    // The Device page, on its controller. While all devices are chosen, its Firmware Update
    // section shows the list that `DeviceActions::all_devices` makes. Each page is made on its
    // parent: a widget given another parent is styled again, with all it holds.
    QWidget* device_page = w.window->device_page();
    device_page->layout()->addWidget(
        new DevicePage(controller_actions(w.root->device_controller()), device_page));
    // The J2534 Driver page: the root's driver entity, and the Logging card, whose file is read
    // once, now, off the GUI thread. Their widgets are made when the page is first shown.
    w.driver_logging = app::DriverLogging::open(runtime, ui, config);
    w.window->fill_when_shown(
        app::Page::J2534Driver,
        [window = w.window.get(), driver = std::weak_ptr<app::Driver>(w.root->driver()),
         logging = std::weak_ptr<app::DriverLogging>(w.driver_logging)] {
            if (!driver.expired()) {
                window->driver_box()->set_content(new DriverPage(driver, window->driver_box()));
            }
            window->logging_box()->set_content(new LoggingCard(logging, window->logging_box()));
        });
    w.window->refresh();  // the page just added takes its place in the Tab order
    return w;
}

int run_program(int argc, char** argv, const ProgramHooks& hooks) {
    auto step = [&](std::string_view name) {
        if (hooks.step) hooks.step(name);
    };
    // Beside the start, on a thread of its own, in the order the window needs them: the system's
    // font configuration (for the fonts' registration), the runtime and its threads, then the
    // transfer library's set-up (most of it its TLS library's, for the first client). The GUI
    // thread meanwhile reads the settings, starts telemetry and Qt. A runtime that fails to
    // start is reported once telemetry runs, as before; one the start never takes goes with the
    // future that holds it.
    std::promise<void> fonts_configuration;
    std::future<void> fonts_configured = fonts_configuration.get_future();
    std::promise<std::unique_ptr<rt::Runtime>> runtime_start;
    std::future<std::unique_ptr<rt::Runtime>> runtime_started = runtime_start.get_future();
    std::jthread beside_the_start([&fonts_configuration, &runtime_start] {
        brand::load_font_configuration();
        fonts_configuration.set_value();
        try {
            runtime_start.set_value(std::make_unique<rt::Runtime>(rt::RuntimeOptions{}));
        } catch (...) {
            runtime_start.set_exception(std::current_exception());
        }
        http::prepare_transfers();
    });
    const app::Config config = app::Config::from_environment();

    // What saves cut short left beside settings.json goes first. A settings.json that is there
    // but could not be read is kept as it is: this run uses an id that is not saved, and sends
    // no usage data.
    app::remove_stale_temporary_files();
    app::LoadedSettings loaded = app::read_settings();
    step("settings");
    std::string installation_id = app::ensure_installation_id(loaded);
    step("installation id");

    app::TelemetryOptions telemetry =
        hooks.telemetry.value_or(app::TelemetryOptions::standard(config));
    auto guard = app::start_telemetry(std::move(installation_id), loaded.settings.telemetry,
                                      std::move(telemetry));
    if (!guard) return fatal(guard.error().text());
    step("telemetry");
    KLOG_INFO(kTarget, "App started", {"os", kOs}, {"arch", kArch});
    step("App started");

    int code = 0;
    {
        std::unique_ptr<rt::Runtime> runtime;
        {
            // The GUI thread never blocks on a task (asserted in debug builds).
            rt::mark_foreground_thread();
            // The program takes no arguments, and Qt's own (-platform, -style, ...) are not
            // taken either: Qt is given the program's name alone.
            char fallback_name[] = "korvane";
            char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
            int qt_argc = 1;
            QApplication qt(qt_argc, qt_argv);
            QApplication::setApplicationName(QStringLiteral("Korvane"));
            QApplication::setQuitOnLastWindowClosed(true);
            fonts_configured.wait();
            if (auto branded = brand::init(qt); !branded) return fatal(branded.error());
            try {
                runtime = runtime_started.get();
            } catch (const std::exception& e) {
                return fatal(fmt::format("the asynchronous runtime failed to start: {}", e.what()));
            }
            step("runtime");
            if (hooks.runtime_started) hooks.runtime_started(*runtime);

            auto ui = std::make_shared<QtUi>();
            auto window = open_main_window(*runtime, config, loaded.settings, ui);
            if (!window) {
                KLOG_ERROR(kTarget, "Could not open the main window", {"error", window.error()});
                ui->shut_down();
                return fatal(window.error());
            }
            window->window->show();
            step("window");
            if (hooks.window_shown) hooks.window_shown(*window->window);
            code = QApplication::exec();
            window->window.reset();
            window->app_update.reset();
            window->root.reset();
            ui->shut_down();
        }
        // The runtime's tasks end here, before telemetry is flushed and shut down.
        runtime.reset();
        step("runtime released");
    }
    { app::TelemetryGuard released = std::move(*guard); }
    step("telemetry released");
    return code;
}

}  // namespace korvane::gui
