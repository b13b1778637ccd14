// Start-up of the whole program: the time from the process's start (fork and exec included) to
// the first painted frame of the main window, and the resident memory once it has started.
// Goals: under 0.5 s and under 100 MB. Prints the figures of several runs; not a pass/fail test.
//
//     bench_startup [RUNS]        (QT_QPA_PLATFORM picks the platform; offscreen by default)

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main_window.hpp"
#include "program.hpp"

namespace {

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Notes the moment the window's first paint has been handled, then the memory a second later,
// and quits.
class FirstPaint : public QObject {
  public:
    explicit FirstPaint(korvane::gui::MainWindow& window) : window_(window) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, this, [this] {
                painted_ns = monotonic_ns();
                rss_at_paint = rss_kib();
                QTimer::singleShot(1000, this, [this] {
                    rss_after = rss_kib();
                    std::printf("painted_ns=%lld rss_at_paint_kib=%ld rss_after_kib=%ld\n",
                                static_cast<long long>(painted_ns), rss_at_paint, rss_after);
                    std::fflush(stdout);
                    window_.quit_action()->trigger();
                });
            });
        }
        return QObject::eventFilter(watched, event);
    }
    std::int64_t painted_ns = 0;
    long rss_at_paint = 0;
    long rss_after = 0;

  private:
    korvane::gui::MainWindow& window_;
    bool seen_ = false;
};

int child(int argc, char** argv) {
    korvane::gui::ProgramHooks hooks;
    std::unique_ptr<FirstPaint> probe;
    hooks.window_shown = [&](korvane::gui::MainWindow& window) {
        probe = std::make_unique<FirstPaint>(window);
        window.installEventFilter(probe.get());
    };
    return korvane::gui::run_program(argc, argv, hooks);
}

struct Run {
    double seconds;
    double rss_at_paint_mb;
    double rss_after_mb;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--child") return child(1, argv);
    const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;

    // A private home: no telemetry, and a release bucket where nothing listens.
    const auto home = std::filesystem::temp_directory_path() / fmt::format("korvane-bench-{}", getpid());
    std::filesystem::create_directories(home / "config" / "Korvane");
    std::ofstream(home / "config" / "Korvane" / "settings.json")
        << "{\n  \"channel\": \"stable\",\n  \"telemetry\": false,\n  \"installation_id\": "
           "\"00000000000000000000000000000000\"\n}";
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("KORVANE_RELEASES_BASE_URL", "https://127.0.0.1:9", 1);
    if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return 1;
        const std::int64_t start = monotonic_ns();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            execl("/proc/self/exe", argv[0], "--child", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_fds[1]);
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
        close(pipe_fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        long long painted = 0;
        long at_paint = 0, after = 0;
        const auto at = out.find("painted_ns=");
        if (at == std::string::npos ||
            std::sscanf(out.c_str() + at, "painted_ns=%lld rss_at_paint_kib=%ld rss_after_kib=%ld",
                        &painted, &at_paint, &after) != 3 ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "run %d failed (status %d): %s\n", i, status, out.c_str());
            return 1;
        }
        results.push_back({double(painted - start) / 1e9, at_paint / 1024.0, after / 1024.0});
    }
    std::filesystem::remove_all(home);

    std::printf("platform %s, %d runs\n", getenv("QT_QPA_PLATFORM"), runs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        std::printf("  run %zu: first frame %.3f s, resident %.1f MB at the frame, %.1f MB 1 s later\n",
                    i + 1, results[i].seconds, results[i].rss_at_paint_mb, results[i].rss_after_mb);
    }
    auto by_time = results;
    std::sort(by_time.begin(), by_time.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
    double max_rss = 0;
    for (auto& r : results) max_rss = std::max(max_rss, r.rss_after_mb);
    std::printf("first frame: median %.3f s, worst %.3f s (goal < 0.5 s)\n",
                by_time[by_time.size() / 2].seconds, by_time.back().seconds);
    std::printf("resident memory after start: at most %.1f MB (goal < 100 MB)\n", max_rss);
    return 0;
}
