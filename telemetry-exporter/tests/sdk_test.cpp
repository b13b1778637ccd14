#include "korvane/telemetry/sdk.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "recorder.hpp"

namespace tel = korvane::telemetry;
namespace kt = korvane::testing;
using namespace std::chrono_literals;

namespace {

tel::LogRecord numbered(int i) {
    tel::LogRecord r;
    r.body = tel::LogValue{std::int64_t{i}};
    return r;
}

tel::BatchConfig slow_timer() {
    tel::BatchConfig c;
    c.scheduled_delay = std::chrono::hours(1);  // only full batches, flushes and shutdown export
    return c;
}

TEST(BatchProcessor, DefaultsAreTheStandardOnes) {
    const tel::BatchConfig spans = tel::BatchConfig::spans();
    const tel::BatchConfig logs = tel::BatchConfig::logs();
    EXPECT_EQ(spans.scheduled_delay, 5s);
    EXPECT_EQ(logs.scheduled_delay, 1s);
    for (const auto& c : {spans, logs}) {
        EXPECT_EQ(c.max_queue_size, 2048u);
        EXPECT_EQ(c.max_export_batch_size, 512u);
        EXPECT_EQ(c.export_timeout, 30s);
    }
}

TEST(BatchProcessor, AFullBatchIsExportedOnTheBatchThreadInOrder) {
    auto exporter = std::make_shared<kt::LogRecorder>();
    tel::BatchProcessor<tel::LogRecord> p(exporter, slow_timer(), "test-batch");
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(p.submit(numbered(i)));
    ASSERT_TRUE(exporter->wait_items(512));
    EXPECT_EQ(exporter->batch_sizes(), std::vector<std::size_t>{512});
    EXPECT_NE(exporter->threads()[0], std::this_thread::get_id());

    ASSERT_TRUE(p.force_flush(30s));
    EXPECT_EQ(exporter->batch_sizes(), (std::vector<std::size_t>{512, 88}));
    auto items = exporter->items();
    for (int i = 0; i < 600; ++i) {
        EXPECT_EQ(std::get<std::int64_t>(items[static_cast<std::size_t>(i)].body->value), i);
    }
}

TEST(BatchProcessor, TheTimerExportsWhatIsQueued) {
    auto exporter = std::make_shared<kt::LogRecorder>();
    tel::BatchConfig c;
    c.scheduled_delay = 20ms;
    tel::BatchProcessor<tel::LogRecord> p(exporter, c, "test-batch");
    p.submit(numbered(1));
    EXPECT_TRUE(exporter->wait_items(1));
}

TEST(BatchProcessor, AFullQueueDropsNewItemsAndNeverBlocksTheCaller) {
    auto exporter = std::make_shared<kt::LogRecorder>();
    exporter->hold(true);
    tel::BatchProcessor<tel::LogRecord> p(exporter, slow_timer(), "test-batch");
    for (int i = 0; i < 512; ++i) p.submit(numbered(i));
    ASSERT_TRUE(exporter->wait_started(1));  // the first batch is out of the queue, held
    std::size_t accepted = 0;
    for (int i = 0; i < 2048 + 10; ++i) accepted += p.submit(numbered(i)) ? 1 : 0;
    EXPECT_EQ(accepted, 2048u);
    EXPECT_EQ(p.dropped(), 10u);

    EXPECT_FALSE(p.force_flush(50ms));  // bounded while the export is held
    exporter->hold(false);
    EXPECT_TRUE(p.force_flush(30s));
    EXPECT_EQ(exporter->items().size(), 512u + 2048u);
}

TEST(BatchProcessor, FlushFromTheBatchThreadDoesNotWaitForItself) {
    class Reentrant final : public tel::LogExporter {
      public:
        tel::BatchProcessor<tel::LogRecord>* processor = nullptr;
        std::atomic<int> flushed{-1};
        void export_batch(std::vector<tel::LogRecord>, tel::Deadline) override {
            flushed = processor->force_flush(30s) ? 1 : 0;
        }
    };
    auto exporter = std::make_shared<Reentrant>();
    tel::BatchProcessor<tel::LogRecord> p(exporter, slow_timer(), "test-batch");
    exporter->processor = &p;
    p.submit(numbered(1));
    ASSERT_TRUE(p.force_flush(30s));
    EXPECT_EQ(exporter->flushed, 0);
}

TEST(BatchProcessor, ShutdownExportsTheRestThenDropsNewItems) {
    auto exporter = std::make_shared<kt::LogRecorder>();
    tel::BatchProcessor<tel::LogRecord> p(exporter, slow_timer(), "test-batch");
    for (int i = 0; i < 3; ++i) p.submit(numbered(i));
    EXPECT_TRUE(p.shutdown(30s));
    EXPECT_EQ(exporter->items().size(), 3u);
    EXPECT_FALSE(exporter->aborted());
    EXPECT_FALSE(p.submit(numbered(4)));
    EXPECT_FALSE(p.shutdown(30s));  // once only
}

TEST(BatchProcessor, ShutdownThatRunsOutOfTimeAbortsTheExportInFlight) {
    auto exporter = std::make_shared<kt::LogRecorder>();
    exporter->hold(true);  // an export that only an abort ends
    tel::BatchProcessor<tel::LogRecord> p(exporter, slow_timer(), "test-batch");
    p.submit(numbered(1));
    p.submit(numbered(2));
    EXPECT_FALSE(p.shutdown(50ms));
    EXPECT_TRUE(exporter->aborted());
    EXPECT_EQ(exporter->batch_sizes(), std::vector<std::size_t>{2});
}

TEST(TracerProvider, TheResourceReachesTheExporterOnTheBatchThreadBeforeAnyExport) {
    auto exporter = std::make_shared<kt::SpanRecorder>();
    tel::Resource resource;
    resource.set("service.name", std::string("korvane-app"));
    tel::TracerProvider provider(resource, exporter, slow_timer());
    tel::FinishedSpan span;
    span.scope = provider.tracer("korvane-app");
    EXPECT_EQ(span.scope->name, "korvane-app");
    EXPECT_FALSE(span.scope->version.has_value());
    provider.on_end(std::move(span));
    ASSERT_TRUE(provider.force_flush(30s));
    EXPECT_TRUE(exporter->resource_seen_before_export());
    EXPECT_EQ(exporter->resource().attributes(), resource.attributes());
}

TEST(Resource, DefaultDetectorsAndOverrides) {
    tel::Resource r = tel::Resource::default_resource(
        "9.8.7", "deployment.environment=test, team = a%2Cb ,broken,=x");
    ASSERT_NE(r.find("telemetry.sdk.language"), nullptr);
    EXPECT_EQ(std::get<std::string>(*r.find("telemetry.sdk.version")), "9.8.7");
    EXPECT_EQ(std::get<std::string>(*r.find("service.name")), "unknown_service");
    EXPECT_EQ(std::get<std::string>(*r.find("deployment.environment")), "test");
    EXPECT_EQ(std::get<std::string>(*r.find("team")), "a,b");
    EXPECT_EQ(r.find("broken"), nullptr);

    const std::size_t position = r.attributes().size();
    r.set("service.name", std::string("korvane-app"));  // replaced in place, not appended
    EXPECT_EQ(r.attributes().size(), position);
    EXPECT_EQ(std::get<std::string>(*r.find("service.name")), "korvane-app");

    tel::Resource named = tel::Resource::default_resource("9.8.7", "service.name=a", "b");
    EXPECT_EQ(std::get<std::string>(*named.find("service.name")), "b")
        << "the service name wins over the attributes";
}

}  // namespace
