// Opening release notes with "What's New": the longest stretch the GUI thread is held, from the
// click to the dialog shown, laid out and painted, against the notes' size (10 KiB to the
// manifests' cap). Three shapes of notes that Qt's Markdown import and layout handle in more
// than proportion to their size: a bullet list like a long changelog, one paragraph of
// emphasised words (a new run of text to shape at every few characters) and a table of many
// rows. Goal: about 100 ms at most at every size.
//
// The time reported is that stretch: the longest of the click and of every event handled until
// the event loop is idle again (the mean over the iterations). The counters give the longest
// click and event (wall time), the processor time of the longest stretch (less noisy on a busy
// machine), and how many characters of notes the view holds.
//
//     bench_release_notes [benchmark options]   (QT_QPA_PLATFORM picks the platform; offscreen
//                                                by default)

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QTextDocument>

#include <algorithm>
#include <cstdio>
#include <string>

#include "brand.hpp"
#include "kit/markdown_view.hpp"
#include "korvane/releases/fetch.hpp"
#include "release_notes.hpp"
#include "support/gui_stretch.hpp"

namespace gui = korvane::gui;
using korvane::bench::longer;
using korvane::bench::run_until_idle;
using korvane::bench::Stretch;
using korvane::bench::thread_cpu_ns;
using korvane::bench::TimedApplication;

namespace {

TimedApplication* g_app = nullptr;

std::string bullet_list(std::size_t size) {
    std::string notes = "## Changes\n\n";
    for (int i = 0; notes.size() < size; ++i) {
        notes += "- The device keeps its Wi-Fi settings across a firmware update (change ";
        notes += std::to_string(10000 + i % 90000);
        notes += ")\n";
    }
    notes.resize(size);
    return notes;
}

std::string emphasised_words(std::size_t size) {
    std::string notes;
    while (notes.size() < size) notes += "*fixed* **steadier** `link` ";
    notes.resize(size);
    return notes;
}

std::string table_rows(std::size_t size) {
    std::string notes = "| Version | Change |\n|---|---|\n";
    for (int i = 0; notes.size() < size; ++i) {
        notes += "| 2." + std::to_string(i) + ".0 | steadier Wi-Fi |\n";
    }
    notes.resize(size);
    return notes;
}

void open_notes(benchmark::State& state, std::string (*make)(std::size_t)) {
    const std::string notes = make(static_cast<std::size_t>(state.range(0)));
    QWidget window;
    window.resize(900, 700);
    QPushButton* button =
        gui::whats_new_section(QStringLiteral("firmware-notes"), QStringLiteral("Firmware 2.0.0"),
                               QString::fromStdString(notes), &window);
    window.show();
    run_until_idle();

    double click_ms = 0;
    double event_ms = 0;
    double cpu_ms = 0;
    qint64 shown_chars = 0;
    for (auto _ : state) {
        g_app->longest = Stretch{};
        QElapsedTimer timer;
        timer.start();
        const qint64 cpu = thread_cpu_ns();
        button->click();
        const Stretch click{timer.nsecsElapsed(), thread_cpu_ns() - cpu};
        run_until_idle();
        auto* dialog = window.findChild<gui::ReleaseNotesDialog*>();
        if (dialog == nullptr || !dialog->isVisible()) {
            state.SkipWithError("the dialog did not open");
            break;
        }
        shown_chars = dialog->text()->document()->characterCount();
        const Stretch held = longer(click, g_app->longest);
        state.SetIterationTime(static_cast<double>(held.wall_ns) / 1e9);
        click_ms = std::max(click_ms, static_cast<double>(click.wall_ns) / 1e6);
        event_ms = std::max(event_ms, static_cast<double>(g_app->longest.wall_ns) / 1e6);
        cpu_ms = std::max(cpu_ms, static_cast<double>(held.cpu_ns) / 1e6);
        dialog->close();
        run_until_idle();
    }
    state.counters["click_ms"] = click_ms;
    state.counters["longest_event_ms"] = event_ms;
    state.counters["held_cpu_ms"] = cpu_ms;
    state.counters["shown_chars"] = static_cast<double>(shown_chars);
}

void bullet_list_notes(benchmark::State& state) {
    open_notes(state, bullet_list);
}

void emphasised_paragraph(benchmark::State& state) {
    open_notes(state, emphasised_words);
}

void table_of_rows(benchmark::State& state) {
    open_notes(state, table_rows);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20);
    b->Arg(static_cast<std::int64_t>(korvane::releases::kMaxManifestBytes));
    b->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
}

BENCHMARK(bullet_list_notes)->Apply(sizes);
BENCHMARK(emphasised_paragraph)->Apply(sizes);
BENCHMARK(table_of_rows)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    g_app = &app;
    if (auto done = gui::brand::init(app); !done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
