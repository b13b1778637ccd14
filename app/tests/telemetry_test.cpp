/*
 * Exercises the telemetry pipeline against a local collector and reads back what arrived there.
 * The fixture tests build and install a pipeline directly, log through the process-wide logger,
 * flush, and then compare the received requests. Later tests cover the bound on shutdown, the
 * small pure functions, and the process-wide start-up with its panic and terminate reporting. All
 * of them share the global flag app::telemetry_enabled, so a test that depends on it sets it
 * first, directly or through start_telemetry.
 */
#include "korvane/app/telemetry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "collector.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/runtime.hpp"
#include "user_folders.hpp"

namespace app = korvane::app;
namespace kt = korvane::testing;
namespace klog = korvane::log;
namespace json = korvane::json;
using namespace std::chrono_literals;

namespace {

// A flush waits this long here: what the tests assert is that a flush (a panic's too) gets the
// data to the collector before the caller goes on, not how soon a loaded machine manages it.
constexpr auto kFlushGuard = 60s;

#ifdef _WIN32
constexpr const char* kOsName = "Windows";
#else
constexpr const char* kOsName = "Linux";
#endif

app::TelemetryOptions options_for(const kt::Collector& collector) {
    app::TelemetryOptions o;
    o.collector_url = collector.url();
    o.http = collector.client_options();
    o.flush_timeout = kFlushGuard;
    return o;
}

// Follows the keys one object at a time: {"meta", "sdk", "name"} finds meta, then sdk in it, then
// name. A missing key gives null. The result points into `v`, which must outlive it.
const json::Value* path(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &v;
    for (auto k : keys) {
        if (at == nullptr) return nullptr;
        at = at->find(k);
    }
    return at;
}

// A missing value, one that is not a string and an empty string all read as "". To assert that a
// key is absent, use path, which tells them apart.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = path(v, keys);
    return at != nullptr ? std::string(at->as_string().value_or("")) : std::string();
}

// Every log message the collector received, in order.
std::vector<std::string> log_messages(const kt::Collector& collector) {
    std::vector<std::string> out;
    for (const auto& r : collector.requests()) {
        for (auto& m : r.log_messages()) out.push_back(m);
    }
    return out;
}

// The value of `key` in the context of the first log item with `message`.
std::string context_of(const kt::Collector& collector, std::string_view message,
                       std::string_view key) {
    for (const auto& r : collector.requests()) {
        auto doc = json::parse(r.body);
        if (!doc || doc->find("logs") == nullptr) continue;
        for (const json::Value& item : doc->find("logs")->elements()) {
            // The text is returned as a copy, since `doc` ends with this pass of the loop. A
            // message without the key gives "", unlike the "(none)" for a message that never
            // arrived.
            if (text_at(item, {"message"}) == message) return text_at(item, {"context", key});
        }
    }
    return "(none)";
}

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The flag outlives each test, and some tests leave it false, so it is set again before
        // every pipeline.
        app::telemetry_enabled = true;
        auto p = app::TelemetryPipeline::create("0123456789abcdef0123456789abcdef",
                                                options_for(collector_));
        ASSERT_TRUE(p.has_value());
        pipeline_ = std::move(*p);
        ASSERT_TRUE(pipeline_->install());
    }

    kt::Collector collector_;
    // Declared after the collector and so destroyed before it: the collector is still there while
    // the pipeline goes down.
    std::unique_ptr<app::TelemetryPipeline> pipeline_;
};

// The inner block ends the span before the flush; a span still open would not be a finished one to
// export.
TEST_F(PipelineTest, SpansAndEventsReachTheCollectorWithTheMeta) {
    {
        auto span = klog::Span::open(klog::Level::Info, "korvane_gui::updater", "firmware_update",
                                     {{"device", "3f2a"}});
        auto entered = span.enter();
        KLOG_INFO("korvane_gui", "App started", {"os", "linux"}, {"arch", "x86_64"});
        // Info is below the Warn that target_rules sets for the korvane_client prefix, so this
        // message must be missing from the log messages compared below.
        KLOG_INFO("korvane_client::transport", "not admitted");
    }
    pipeline_->flush();
    auto requests = collector_.requests();
    ASSERT_EQ(requests.size(), 2u);  // one traces payload, one log payload

    const auto& m = pipeline_->meta();
    EXPECT_EQ(m.session.id.size(), 16u);
    EXPECT_EQ(m.session.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (const auto& r : requests) {
        EXPECT_EQ(r.session_header, m.session.id);
        auto doc = json::parse(r.body);
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(text_at(*doc, {"meta", "sdk", "name"}), "korvane-app");
        EXPECT_EQ(text_at(*doc, {"meta", "sdk", "version"}), "0.4.3");
        EXPECT_EQ(text_at(*doc, {"meta", "app", "name"}), "Korvane");
        EXPECT_EQ(text_at(*doc, {"meta", "app", "environment"}), "production");
        EXPECT_EQ(text_at(*doc, {"meta", "app", "installationId"}),
                  "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(text_at(*doc, {"meta", "session", "id"}), m.session.id);
        EXPECT_EQ(text_at(*doc, {"meta", "os", "name"}), kOsName);
        // Checked with path, as text_at could not tell an absent key from an empty one.
        EXPECT_EQ(path(*doc, {"meta", "sdk", "integrations"}), nullptr);
        EXPECT_EQ(path(*doc, {"meta", "page"}), nullptr);
    }
    EXPECT_EQ(log_messages(collector_), std::vector<std::string>{"App started"});
    EXPECT_EQ(context_of(collector_, "App started", "arch"), "x86_64");
    EXPECT_EQ(context_of(collector_, "App started", "target"), "korvane_gui");

    std::vector<std::string> spans;
    for (const auto& r : requests) {
        for (auto& n : r.span_names()) spans.push_back(n);
        auto doc = json::parse(r.body);
        // The log payload has no traces; only the other request is looked into here.
        if (doc->find("traces") == nullptr) continue;
        const json::Value& rs = doc->find("traces")->find("resourceSpans")->elements()[0];
        std::map<std::string, std::string> resource;
        for (const json::Value& kv : path(rs, {"resource", "attributes"})->elements()) {
            // Attributes come as a list of pairs, such as {"key": "service.name", "value":
            // {"stringValue": "korvane-app"}}, and are turned into a map so that their order
            // doesn't matter. One that is missing reads as "" and fails the comparison below.
            resource[text_at(kv, {"key"})] = text_at(kv, {"value", "stringValue"});
        }
        EXPECT_EQ(resource["service.name"], "korvane-app");
        EXPECT_EQ(resource["service.version"], "0.4.3");
        EXPECT_EQ(text_at(rs.find("scopeSpans")->elements()[0], {"scope", "name"}), "korvane-app");
    }
    EXPECT_EQ(spans, std::vector<std::string>{"firmware_update"});
}

// The request count shows that the flush while off sends nothing. The final list shows that what
// was logged meanwhile is dropped, not held back until the flag is on again.
TEST_F(PipelineTest, UsageDataOffSendsNothingNewAndOnAgainSendsLaterEvents) {
    auto emit = [](const char* text) { KLOG_WARN("korvane_gui", text); };
    emit("before");
    pipeline_->flush();
    // No span was opened, so the flush makes one request, for the logs alone.
    ASSERT_EQ(collector_.request_count(), 1u);

    app::telemetry_enabled = false;
    emit("while off");
    { auto s = klog::Span::open(klog::Level::Info, "korvane_gui", "span while off"); }
    pipeline_->flush();
    EXPECT_EQ(collector_.request_count(), 1u);

    app::telemetry_enabled = true;
    emit("after");
    pipeline_->flush();
    EXPECT_EQ(log_messages(collector_), (std::vector<std::string>{"before", "after"}));
}

TEST_F(PipelineTest, APanicIsLoggedAndFlushedBeforeTheCallerGoesOn) {
    // Taken once and used for both the report and the expected text, so the test holds wherever
    // this line moves to.
    const auto where = std::source_location::current();
    pipeline_->report_panic({"boom", where});
    // No flush of our own: the report is at the collector already.
    EXPECT_EQ(log_messages(collector_), std::vector<std::string>{"The app panicked"});
    EXPECT_EQ(context_of(collector_, "The app panicked", "panic"),
              fmt::format("panicked at {}:{}:{}:\nboom", where.file_name(), where.line(),
                          where.column()));
    EXPECT_EQ(context_of(collector_, "The app panicked", "target"), "korvane_gui::telemetry");

    app::telemetry_enabled = false;
    pipeline_->report_panic({"second", where});  // still flushes, records nothing
    // With the flag off the second report leaves no record, so its flush has nothing to send and
    // the count stays at one.
    EXPECT_EQ(collector_.request_count(), 1u);
}

// One span and one log message give each of the two providers an export that hangs. The shutdown
// must then take at least its two bounds of 1 s in turn, yet end well before the client's own 120
// s.
TEST(Pipeline, ShutdownEndsWithinItsBoundWhileTheCollectorNeverAnswers) {
    kt::Collector collector;
    collector.never_answer();
    app::telemetry_enabled = true;
    app::TelemetryOptions options = options_for(collector);
    options.shutdown_timeout = 1s;
    options.flush_timeout = 1ms;  // the flush below only starts the exports
    // The client would wait far longer than the shutdown's bounds.
    options.http.timeout = 120s;
    options.http.low_speed.time = 120s;
    auto pipeline = app::TelemetryPipeline::create("id", options);
    ASSERT_TRUE(pipeline.has_value());
    ASSERT_TRUE((*pipeline)->install());
    { auto s = klog::Span::open(klog::Level::Info, "korvane_gui", "firmware_update"); }
    KLOG_ERROR("korvane_gui", "Update failed");
    (*pipeline)->flush();
    // Both exports are on the wire, unanswered, before the shutdown starts: how long a loaded
    // machine takes to get them there is no part of the shutdown's bounds.
    ASSERT_TRUE(collector.wait_for(2));

    const auto start = std::chrono::steady_clock::now();
    (*pipeline)->shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    // Still the two requests from the flush: the shutdown waits for them and starts no others.
    EXPECT_EQ(collector.request_count(), 2u);
    EXPECT_GE(took, 2s);   // each provider waited its full bound
    EXPECT_LT(took, 60s);  // and then gave up, long before the client's limit
}

TEST(Telemetry, Pieces) {
    auto rules = app::target_rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].prefix, "korvane_gui");
    EXPECT_EQ(rules[0].least, klog::Level::Info);
    EXPECT_EQ(rules[1].prefix, "korvane_client");
    EXPECT_EQ(rules[1].least, klog::Level::Warn);

    auto os = app::os_info();
    EXPECT_EQ(os.name, kOsName);
    EXPECT_NE(os.version, "");
    // Digits and dots only: a version such as "10.0" passes, one with a suffix or a space does
    // not.
    EXPECT_EQ(os.version.find_first_not_of("0123456789."), std::string::npos) << os.version;

    // With neither message nor location only the first line remains; a message adds a colon and a
    // line of its own, as the next case shows.
    EXPECT_EQ(app::panic_report({}), "panicked at <unknown>");
    EXPECT_EQ(app::panic_report({"oops", std::nullopt}), "panicked at <unknown>:\noops");

    app::Config config = app::Config::build_settings();
    auto built = app::TelemetryOptions::standard(config);
    EXPECT_EQ(built.shutdown_timeout, 5s);
    // Compared with the configuration and not with a literal, so the test holds whatever URL the
    // build sets.
    EXPECT_EQ(built.collector_url, config.faro_collector_url);
    EXPECT_EQ(built.http.ca_file, std::nullopt);
    EXPECT_EQ(built.resource_attributes, "");
    config.faro_collector_url = "https://collector.example/collect/k";
    config.ca_file = "/etc/korvane/extra.pem";
    config.otel_resource_attributes = "deployment.environment=test";
    auto configured = app::TelemetryOptions::standard(config);
    EXPECT_EQ(configured.collector_url, "https://collector.example/collect/k");
    EXPECT_EQ(configured.http.ca_file, "/etc/korvane/extra.pem");
    EXPECT_EQ(configured.resource_attributes, "deployment.environment=test");
}

// The process-wide start-up (once per process) and the panic hook it installs.
TEST(StartTelemetry, StoresTheFlagFirstRefusesABadUrlAndShutsDownWithTheGuard) {
    kt::Collector collector;
    app::TelemetryOptions bad = options_for(collector);
    bad.collector_url = "not a url";
    auto refused = app::start_telemetry("id", true, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "FARO_COLLECTOR_URL is a valid URL");
    // The refused call passed true and left it stored; the next start passes false, so the two
    // checks together show that the flag follows the argument.
    EXPECT_TRUE(app::telemetry_enabled);  // stored before anything else

    {
        auto guard =
            app::start_telemetry("0123456789abcdef0123456789abcdef", false, options_for(collector));
        ASSERT_TRUE(guard.has_value());
        EXPECT_FALSE(app::telemetry_enabled);
        // Logged while the flag is false, so it must not show up in the lists below, though the
        // pipeline is already installed.
        KLOG_INFO("korvane_gui", "not sent");
        app::telemetry_enabled = true;
        KLOG_INFO("korvane_gui", "App started");

        // An exception that escapes a task is reported, and flushed, before the task ends.
        korvane::rt::Runtime runtime(korvane::rt::RuntimeOptions{.workers = 1});
        auto throwing = []() -> korvane::rt::Async<void> {
            // The co_return after the throw is never reached, but it makes the lambda a coroutine.
            // Without it the exception would leave the call throwing() itself and no task would
            // ever be spawned.
            throw std::runtime_error("boom");
            co_return;
        };
        auto end = runtime.spawn(throwing()).join_for(30s);
        // Two levels: `end` is empty if the task did not finish within 30 s, and *end is false
        // when it finished with an error.
        ASSERT_TRUE(end && !*end);
        EXPECT_EQ(end->error().kind, korvane::rt::TaskEnd::Kind::Panicked);
        EXPECT_EQ(log_messages(collector),
                  (std::vector<std::string>{"App started", "The app panicked"}));
        // An exception carries no source location, so the report names the place as unknown and
        // gives only its text.
        EXPECT_EQ(context_of(collector, "The app panicked", "panic"),
                  "panicked at <unknown>:\nboom");
    }  // the guard's release shuts down: spans, then logs, exporting what they hold
    EXPECT_EQ(log_messages(collector),
              (std::vector<std::string>{"App started", "The app panicked"}));

    KLOG_INFO("korvane_gui", "after the end");
    app::report_panic({"late", std::nullopt});  // no pipeline left to flush; must not hang
    // The one request is the flush made for the panic, which carried both messages. Neither the
    // guard's release nor the late calls added another.
    EXPECT_EQ(collector.request_count(), 1u);
}

// std::terminate in a child process: the report reaches the collector (of this process) before
// the previous terminate handler runs.
TEST(StartTelemetryDeathTest, TerminateIsReportedThenThePreviousHandlerRuns) {
    // In this style the child runs the test binary again from the start instead of going on from a
    // fork, so it passes through the lines below as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* child_url = std::getenv("KORVANE_TEST_COLLECTOR_URL");
    std::optional<kt::Collector> collector;
    // Only the parent finds the variable unset and starts a collector. The child inherits the URL
    // and the CA file through the environment and reports to the parent's collector.
    if (child_url == nullptr) {
        collector.emplace();
        korvane::testing::set_env("KORVANE_TEST_COLLECTOR_URL", collector->url());
        korvane::testing::set_env("KORVANE_TEST_COLLECTOR_CA", *collector->client_options().ca_file);
    }
    // The handler is set before the start-up, which makes it the previous one that the telemetry's
    // own hook has to call.
    EXPECT_EXIT(
        {
            std::set_terminate([] {
                std::fputs("previous handler ran\n", stderr);
                // Ends the child at once, with no destructors run, so the guard can't send
                // anything later: the report arrives only if it was flushed before this handler.
                // The code 3 tells this exit from an abort.
                std::_Exit(3);
            });
            app::TelemetryOptions o;
            o.collector_url = std::getenv("KORVANE_TEST_COLLECTOR_URL");
            o.http.ca_file = std::getenv("KORVANE_TEST_COLLECTOR_CA");
            o.flush_timeout = kFlushGuard;
            auto guard = app::start_telemetry("0123456789abcdef0123456789abcdef", true, o);
            try {
                throw std::runtime_error("boom");
            } catch (...) {
                // Called inside the catch block, where the exception is still the current one and
                // its text can be read for the report.
                std::terminate();
            }
        },
        ::testing::ExitedWithCode(3), "previous handler ran");
    // Without a collector of its own this process has nothing to check and no variables to remove.
    if (!collector) return;
    korvane::testing::unset_env("KORVANE_TEST_COLLECTOR_URL");
    korvane::testing::unset_env("KORVANE_TEST_COLLECTOR_CA");
    // Read in the parent after the child has ended, so the message did cross from one process to
    // the other.
    EXPECT_EQ(log_messages(*collector), std::vector<std::string>{"The app panicked"});
    EXPECT_EQ(context_of(*collector, "The app panicked", "panic"), "panicked at <unknown>:\nboom");
}

}  // namespace
