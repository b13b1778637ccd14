// Many boards updating together on the all-devices page, in the whole main window with its real
// widgets (the offscreen platform by default): the longest stretch the GUI thread is held from the
// click on "Update N Devices" until the last board's outcome is shown. The boards are simulated
// Korvanes of the project's simulator (each device's OUT endpoint paced), the images come from a
// release bucket on loopback HTTPS. Goal with 32 boards, in each round: no event longer than one
// frame of processor time (16 ms), and no heartbeat gap longer than two frames (33 ms).
//
// For each round it reports the longest event the GUI thread handled, the click included (its
// wall time and its processor time; a run of posted results is one event, and of those the longest
// piece is named by where it was posted from), the longest gap between two ticks of a 1 ms timer
// (how long input would have waited), how many events the GUI thread handled and its processor
// time over the whole update, and the update's wall time. The machine's other load shows in the
// wall times; the processor times are steadier.
//
//     bench_all_devices_gui [--devices N] [--image-kib K] [--rate BYTES_PER_SECOND] [--rounds R]
//       N defaults to 32, K to 256, the rate to 1,200,000, R to 5.

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QTimer>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brand.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/app/all_devices_view.hpp"
#include "korvane/app/config.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/app/root.hpp"
#include "korvane/app/settings.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/sim/harness.hpp"
#include "main_window.hpp"
#include "program.hpp"
#include "qt_ui.hpp"
#include "releases_fixture.hpp"
#include "support/boards.hpp"
#include "support/gui_stretch.hpp"

namespace app = korvane::app;
namespace gui = korvane::gui;
namespace rt = korvane::rt;
using korvane::bench::longer;
using korvane::bench::Stretch;
using korvane::bench::thread_cpu_ns;
using korvane::bench::TimedApplication;

namespace {

struct Options {
    std::size_t devices = 32;
    std::size_t image_size = 256 * 1024;
    std::uint32_t rate = 1'200'000;
    int rounds = 5;
};

struct Round {
    Stretch longest_event;
    std::string longest_what;       // the event's type and its receiver's class
    qint64 longest_gap_ns = 0;      // between two heartbeats
    qint64 longest_gap_cpu_ns = 0;  // the GUI thread's processor time in that gap
    std::size_t events = 0;
    qint64 gui_cpu_ns = 0;
    double wall_s = 0;
    std::size_t updated = 0;
    std::string failure;
};

TimedApplication* g_app = nullptr;

// Runs the event loop until `done` holds or `limit_ms` passed; false on the limit.
template <typename Done>
bool run_until(Done done, qint64 limit_ms) {
    QElapsedTimer guard;
    guard.start();
    QTimer wake;  // the limit is looked at while nothing else happens, too
    wake.start(100);
    while (!done()) {
        if (guard.elapsed() > limit_ms) return false;
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents |
                                                            QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QAbstractButton* button(QWidget* root, const QString& id) {
    auto* found = root->findChild<QAbstractButton*>(id);
    return found != nullptr && found->isVisible() && found->isEnabled() ? found : nullptr;
}

Round run_round(const Options& options, rt::Runtime& runtime, const std::string& home) {
    Round round;
    korvane::sim::Simulator sim;
    korvane::bench::add_boards(sim, options.devices, options.rate);
    // A bucket that serves every board at once, as the real one does.
    korvane::testing::Bucket bucket;
    const int threads = static_cast<int>(options.devices) + 8;
    bucket.routes().new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    bucket.routes().set_keep_alive_timeout(30);
    bucket.start();
    korvane::testing::publish_chain(bucket, korvane::releases::Channel::Stable,
                                    {{.version = "1.1.0", .image_size = options.image_size}});

    app::Config config = app::Config::build_settings();
    config.releases_base_url = bucket.base();
    config.ca_file = bucket.pki().ca_file();
    config.sim_bus = sim.socket_path();
    config.wineprefix = home + "/wine";
    auto ui = std::make_shared<gui::QtUi>();
    ui->set_run_posted(&TimedApplication::run_posted);
    auto opened = gui::open_main_window(runtime, config, app::Settings{}, ui);
    if (!opened) {
        round.failure = opened.error();
        ui->shut_down();
        return round;
    }
    gui::OpenWindow& w = *opened;
    w.window->show();
    auto controller = w.root->device_controller();

    // The chooser lists every board and then "All devices"; choosing it lists and checks them.
    const QString all_row = QStringLiteral("device-%1").arg(options.devices);
    const bool listed = run_until(
        [&] {
            return controller->devices().size() == options.devices &&
                   button(w.window.get(), all_row);
        },
        60'000);
    std::shared_ptr<app::AllDevices> page;
    if (listed) {
        button(w.window.get(), all_row)->click();
        page = controller->all_devices();
    }
    const QString update_all = QString::fromLatin1(app::kUpdateAllId);
    const bool checked = page && run_until(
                                     [&] {
                                         return page->idle() && !page->rows().empty() &&
                                                button(w.window.get(), update_all);
                                     },
                                     120'000);
    if (!checked || page->rows().size() != options.devices ||
        !std::all_of(page->rows().begin(), page->rows().end(), [](const app::DeviceRow& row) {
            return std::holds_alternative<app::row::Available>(row.status);
        })) {
        round.failure = "the boards were not all listed and offered the update";
    } else {
        korvane::bench::run_until_idle();
        // A heartbeat: the longest gap between two of its ticks is the longest the GUI thread
        // could not take an event.
        QElapsedTimer beat;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(1);
        qint64 beat_cpu = 0;
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now_cpu = thread_cpu_ns();
            if (beat.nsecsElapsed() > round.longest_gap_ns) {
                round.longest_gap_ns = beat.nsecsElapsed();
                round.longest_gap_cpu_ns = now_cpu - beat_cpu;
            }
            beat.restart();
            beat_cpu = now_cpu;
        });
        g_app->longest = Stretch{};
        g_app->events = 0;
        const qint64 cpu = thread_cpu_ns();
        QElapsedTimer wall;
        wall.start();
        beat.start();
        beat_cpu = thread_cpu_ns();
        heartbeat.start();
        QElapsedTimer click_timer;
        click_timer.start();
        const qint64 click_cpu = thread_cpu_ns();
        button(w.window.get(), update_all)->click();
        const Stretch click{click_timer.nsecsElapsed(), thread_cpu_ns() - click_cpu};
        const bool ended = run_until([&] { return page->running_updates() == 0; }, 600'000);
        heartbeat.stop();
        round.wall_s = double(wall.nsecsElapsed()) / 1e9;
        round.gui_cpu_ns = thread_cpu_ns() - cpu;
        round.longest_event = longer(click, g_app->longest);
        if (click.wall_ns >= g_app->longest.wall_ns) {
            round.longest_what = "the click";
        } else {
            round.longest_what =
                std::to_string(int(g_app->longest_type)) + " to " + g_app->longest_receiver;
            if (g_app->longest_item_origin != nullptr) {
                round.longest_what +=
                    fmt::format(", {} posted, the longest {:.1f} ms (processor {:.1f} ms) from {}",
                                g_app->longest_items, double(g_app->longest_item.wall_ns) / 1e6,
                                double(g_app->longest_item.cpu_ns) / 1e6,
                                korvane::bench::origin_name(*g_app->longest_item_origin));
            }
        }
        round.events = g_app->events;
        if (!ended) round.failure = "the updates did not end";
        for (const app::DeviceRow& row : page->rows()) {
            if (auto* updated = std::get_if<app::row::Updated>(&row.status)) {
                if (updated->version == "1.1.0") ++round.updated;
            } else if (auto* failed = std::get_if<app::row::Failed>(&row.status)) {
                round.failure = failed->message;
            }
        }
    }
    page.reset();
    controller.reset();
    w.window.reset();
    w.app_update.reset();
    w.driver_logging.reset();
    w.root.reset();
    ui->shut_down();
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    korvane::bench::for_each_option(argc, argv, [&](const std::string& arg, long value) {
        if (arg == "--devices") options.devices = std::size_t(value);
        if (arg == "--image-kib") options.image_size = std::size_t(value) * 1024;
        if (arg == "--rate") options.rate = std::uint32_t(value);
        if (arg == "--rounds") options.rounds = int(value);
    });
    if (options.devices < 2 || options.devices > 200) {
        std::fprintf(stderr, "--devices: 2 to 200\n");
        return 2;
    }

    // Settings and the wine prefix in a folder of the benchmark's own.
    const std::string home = (std::filesystem::temp_directory_path() /
                              ("korvane-bench-rows-" + std::to_string(::getpid())))
                                 .string();
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    std::filesystem::create_directories(home + "/run");
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    int code = 0;
    {
        rt::Runtime runtime(rt::RuntimeOptions{});
        rt::mark_foreground_thread();
        TimedApplication qt(argc, argv);
        g_app = &qt;
        if (auto done = gui::brand::init(qt); !done) {
            std::fprintf(stderr, "%s\n", done.error().c_str());
            return 1;
        }
        std::printf(
            "%zu boards updating together, %zu KiB each, their links paced at %.2f MB/s; %zu "
            "runtime workers\n",
            options.devices, options.image_size / 1024, double(options.rate) / 1e6,
            runtime.worker_count());
        for (int r = 1; r <= options.rounds; ++r) {
            Round round = run_round(options, runtime, home);
            if (round.updated != options.devices) {
                std::printf("round %d: %zu of %zu updated (%s)\n", r, round.updated,
                            options.devices, round.failure.c_str());
                code = 1;
                continue;
            }
            std::printf(
                "round %d: longest event %.1f ms (processor %.1f ms; event %s); longest heartbeat "
                "gap %.1f ms (processor %.1f ms); %zu events, GUI thread processor %.2f s of %.2f "
                "s\n",
                r, double(round.longest_event.wall_ns) / 1e6,
                double(round.longest_event.cpu_ns) / 1e6, round.longest_what.c_str(),
                double(round.longest_gap_ns) / 1e6, double(round.longest_gap_cpu_ns) / 1e6,
                round.events, double(round.gui_cpu_ns) / 1e9, round.wall_s);
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(home);
    return code;
}
