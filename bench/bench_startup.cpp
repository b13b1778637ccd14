// Start-up of the whole program beside a bare Qt Widgets window (a QMainWindow with a label and a
// button), started alternately in the same run: the time from the process's start (fork and exec
// included) to the first painted frame of the main window, and the resident memory a second
// after it. Goals: at most 1.5 times the bare window's in both (the medians), and under 0.5 s and
// 100 MB. Prints the figures of every run; not a pass/fail test.
//
//     bench_startup [RUNS]        (QT_QPA_PLATFORM picks the platform; offscreen by default)

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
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
    explicit FirstPaint(std::function<void()> quit) : quit_(std::move(quit)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, this, [this] {
                painted_ns = monotonic_ns();
                cpu_ns = thread_cpu_ns();
                rss_at_paint = rss_kib();
                QTimer::singleShot(1000, this, [this] {
                    rss_after = rss_kib();
                    std::printf(
                        "painted_ns=%lld rss_at_paint_kib=%ld rss_after_kib=%ld cpu_ns=%lld\n",
                        static_cast<long long>(painted_ns), rss_at_paint, rss_after,
                        static_cast<long long>(cpu_ns));
                    std::fflush(stdout);
                    quit_();
                });
            });
        }
        return QObject::eventFilter(watched, event);
    }
    std::int64_t painted_ns = 0;
    std::int64_t cpu_ns = 0;  // the GUI thread's processor time until then, the loader's included
    long rss_at_paint = 0;
    long rss_after = 0;

  private:
    std::function<void()> quit_;
    bool seen_ = false;
};

int child(int argc, char** argv) {
    korvane::gui::ProgramHooks hooks;
    std::unique_ptr<FirstPaint> probe;
    hooks.window_shown = [&](korvane::gui::MainWindow& window) {
        probe = std::make_unique<FirstPaint>([&window] { window.quit_action()->trigger(); });
        window.installEventFilter(probe.get());
    };
    return korvane::gui::run_program(argc, argv, hooks);
}

// The bare window: what any Qt Widgets program does before its first frame.
int bare_child(int argc, char** argv) {
    QApplication qt(argc, argv);
    QMainWindow window;
    auto* root = new QWidget(&window);
    auto* layout = new QVBoxLayout(root);
    layout->addWidget(new QLabel(QStringLiteral("A bare window"), root));
    layout->addWidget(new QPushButton(QStringLiteral("A button"), root));
    window.setCentralWidget(root);
    window.resize(760, 560);
    FirstPaint probe([] { QCoreApplication::quit(); });
    window.installEventFilter(&probe);
    window.show();
    return QApplication::exec();
}

struct Run {
    double seconds;
    double rss_at_paint_mb;
    double rss_after_mb;
    double cpu_seconds;
};

// Starts this program again as `mode` ("--child" or "--bare") and reads what it printed.
std::optional<Run> run_child(const char* self, const char* mode) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    const std::int64_t start = monotonic_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execl("/proc/self/exe", self, mode, static_cast<char*>(nullptr));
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
    long long cpu = 0;
    long at_paint = 0, after = 0;
    const auto at = out.find("painted_ns=");
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at,
                    "painted_ns=%lld rss_at_paint_kib=%ld rss_after_kib=%ld cpu_ns=%lld", &painted,
                    &at_paint, &after, &cpu) != 4 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d): %s\n", mode, status, out.c_str());
        return std::nullopt;
    }
    return Run{double(painted - start) / 1e9, at_paint / 1024.0, after / 1024.0, double(cpu) / 1e9};
}

template <typename Key>
double median(std::vector<Run> runs, Key key) {
    std::sort(runs.begin(), runs.end(),
              [&](const Run& a, const Run& b) { return key(a) < key(b); });
    const std::size_t n = runs.size();
    return n % 2 == 1 ? key(runs[n / 2]) : (key(runs[n / 2 - 1]) + key(runs[n / 2])) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--child") return child(1, argv);
    if (argc >= 2 && std::string(argv[1]) == "--bare") return bare_child(1, argv);
    const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;

    // A private home: no telemetry, and a release bucket where nothing listens.
    const auto home =
        std::filesystem::temp_directory_path() / fmt::format("korvane-bench-{}", getpid());
    std::filesystem::create_directories(home / "config" / "Korvane");
    std::ofstream(home / "config" / "Korvane" / "settings.json")
        << "{\n  \"channel\": \"stable\",\n  \"telemetry\": false,\n  \"installation_id\": "
           "\"00000000000000000000000000000000\"\n}";
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("KORVANE_RELEASES_BASE_URL", "https://127.0.0.1:9", 1);
    if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    std::vector<Run> results;
    std::vector<Run> bare;
    for (int i = 0; i < runs; ++i) {
        // Alternately, so that the machine's other load falls on both alike.
        auto ours = run_child(argv[0], "--child");
        auto theirs = run_child(argv[0], "--bare");
        if (!ours || !theirs) return 1;
        results.push_back(*ours);
        bare.push_back(*theirs);
    }
    std::filesystem::remove_all(home);

    std::printf("platform %s, %d runs each\n", getenv("QT_QPA_PLATFORM"), runs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        std::printf(
            "  run %zu: first frame %.3f s (bare %.3f s), resident %.1f MB at the frame, %.1f MB "
            "1 s later (bare %.1f MB, %.1f MB)\n",
            i + 1, results[i].seconds, bare[i].seconds, results[i].rss_at_paint_mb,
            results[i].rss_after_mb, bare[i].rss_at_paint_mb, bare[i].rss_after_mb);
    }
    auto seconds = [](const Run& r) { return r.seconds; };
    auto resident = [](const Run& r) { return r.rss_after_mb; };
    auto processor = [](const Run& r) { return r.cpu_seconds; };
    const double frame = median(results, seconds);
    const double bare_frame = median(bare, seconds);
    const double rss = median(results, resident);
    const double bare_rss = median(bare, resident);
    double worst = 0;
    double max_rss = 0;
    for (const Run& r : results) {
        worst = std::max(worst, r.seconds);
        max_rss = std::max(max_rss, r.rss_after_mb);
    }
    std::printf(
        "first frame: median %.3f s, worst %.3f s (goal < 0.5 s); bare window %.3f s: "
        "%.2fx (goal <= 1.5x)\n",
        frame, worst, bare_frame, frame / bare_frame);
    // Steadier than the wall time on a machine that runs other work.
    std::printf(
        "processor time of the GUI thread to the first frame (the loader's included): median "
        "%.3f s; bare window %.3f s: %.2fx\n",
        median(results, processor), median(bare, processor),
        median(results, processor) / median(bare, processor));
    std::printf(
        "resident memory after start: median %.1f MB, at most %.1f MB (goal < 100 MB); "
        "bare window %.1f MB: %.2fx (goal <= 1.5x)\n",
        rss, max_rss, bare_rss, rss / bare_rss);
    return 0;
}
