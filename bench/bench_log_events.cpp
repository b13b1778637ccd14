// The caller's cost of logging with telemetry running: an event the filters drop (goal: under
// 20 ns) and one that is exported (goal: under 2 µs). Exporting itself runs on the providers'
// batch threads, never on the caller's: the exported case is timed in bursts that fit the batch
// queue, with the flush to a loopback collector between bursts left out of the time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "collector.hpp"
#include "korvane/app/telemetry.hpp"
#include "korvane/core/log.hpp"

namespace app = korvane::app;
namespace kt = korvane::testing;

namespace {

kt::Collector* g_collector = nullptr;
app::TelemetryPipeline* g_pipeline = nullptr;

void dropped_below_info(benchmark::State& state) {
    app::telemetry_enabled = true;
    for (auto _ : state) KLOG_DEBUG("korvane_gui::updater", "Polling", {"n", 1});
}
BENCHMARK(dropped_below_info);

void dropped_by_target(benchmark::State& state) {
    app::telemetry_enabled = true;
    for (auto _ : state) KLOG_INFO("korvane_client::transport", "Frame sent", {"n", 1});
}
BENCHMARK(dropped_by_target);

void dropped_usage_data_off(benchmark::State& state) {
    app::telemetry_enabled = false;
    for (auto _ : state) KLOG_INFO("korvane_gui::updater", "Checking", {"n", 1});
    app::telemetry_enabled = true;
}
BENCHMARK(dropped_usage_data_off);

void dropped_span(benchmark::State& state) {
    app::telemetry_enabled = true;
    for (auto _ : state) {
        auto span = korvane::log::Span::open(korvane::log::Level::Debug, "korvane_gui", "poll");
        benchmark::DoNotOptimize(span);
    }
}
BENCHMARK(dropped_span);

// Bursts of 1,000 events (the queue holds 2,048), each burst flushed untimed.
void exported_event(benchmark::State& state) {
    app::telemetry_enabled = true;
    constexpr int kBurst = 1000;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBurst; ++i) {
            KLOG_INFO("korvane_gui::updater", "Update channel changed", {"channel", "beta"},
                      {"step", i});
        }
        auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count() / kBurst);
        g_pipeline->flush();
    }
}
BENCHMARK(exported_event)->UseManualTime()->Iterations(200);

void exported_span_with_event(benchmark::State& state) {
    app::telemetry_enabled = true;
    constexpr int kBurst = 500;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBurst; ++i) {
            auto span = korvane::log::Span::open(korvane::log::Level::Info, "korvane_gui::updater",
                                                 "firmware_update", {{"device", "3f2a"}});
            auto entered = span.enter();
            KLOG_INFO("korvane_gui::updater", "Writing", {"block", i});
        }
        auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count() / kBurst);
        g_pipeline->flush();
    }
}
BENCHMARK(exported_span_with_event)->UseManualTime()->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
    kt::Collector collector;
    app::TelemetryOptions options;
    options.collector_url = collector.url();
    options.http = collector.client_options();
    auto pipeline = app::TelemetryPipeline::create("0123456789abcdef0123456789abcdef", options);
    if (!pipeline || !(*pipeline)->install()) {
        std::fprintf(stderr, "could not start telemetry\n");
        return 1;
    }
    g_collector = &collector;
    g_pipeline = pipeline->get();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    (*pipeline)->shutdown();
    std::printf("collector received %zu payloads (exported on the batch threads)\n",
                collector.request_count());
    return 0;
}
