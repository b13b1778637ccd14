#include "korvane/telemetry/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recorder.hpp"

namespace tel = korvane::telemetry;
namespace kt = korvane::testing;
namespace klog = korvane::log;
using namespace std::chrono_literals;

namespace {

const tel::AttributeValue* attribute(const tel::Attributes& attributes, std::string_view key) {
    for (const auto& a : attributes) {
        if (a.key == key) return &a.value;
    }
    return nullptr;
}

std::string message(const tel::LogRecord& r) {
    return std::get<std::string>(r.body->value);
}

// A bridge installed into the log facade, with recording exporters behind its providers.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tel::BatchConfig c;
        c.scheduled_delay = std::chrono::hours(1);
        tracer_ = std::make_shared<tel::TracerProvider>(tel::Resource(), spans_, c);
        logger_ = std::make_shared<tel::LoggerProvider>(tel::Resource(), logs_, c);
        bridge_ = std::make_shared<tel::LogBridge>(
            tel::BridgeOptions{
                &gate_,
                {{"korvane_gui", klog::Level::Info}, {"korvane_client", klog::Level::Warn}},
                "korvane-app"},
            tracer_, logger_);
        ASSERT_TRUE(klog::install_sink(bridge_));
    }
    void TearDown() override { klog::remove_sink(bridge_); }

    void flush() {
        ASSERT_TRUE(tracer_->force_flush(30s));
        ASSERT_TRUE(logger_->force_flush(30s));
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& r : logs_->items()) out.push_back(message(r));
        return out;
    }
    std::vector<std::string> span_names() {
        std::vector<std::string> out;
        for (const auto& s : spans_->inner().items()) out.push_back(s.name);
        return out;
    }

    std::atomic<bool> gate_{true};
    std::shared_ptr<kt::SpanRecorder> spans_ = std::make_shared<kt::SpanRecorder>();
    std::shared_ptr<kt::LogRecorder> logs_ = std::make_shared<kt::LogRecorder>();
    std::shared_ptr<tel::TracerProvider> tracer_;
    std::shared_ptr<tel::LoggerProvider> logger_;
    std::shared_ptr<tel::LogBridge> bridge_;
};

TEST_F(BridgeTest, TheTargetFilter) {
    KLOG_INFO("korvane_gui", "gui info");
    KLOG_DEBUG("korvane_gui::updater", "gui debug");
    KLOG_INFO("korvane_client::transport", "client info");
    KLOG_WARN("korvane_client::transport::usb", "client warn");
    KLOG_ERROR("korvane_telemetry::exporter", "other error");
    KLOG_ERROR("somewhere", "other error");
    { auto s = klog::Span::open(klog::Level::Info, "korvane_client", "client span"); }
    { auto s = klog::Span::open(klog::Level::Info, "korvane_gui::updater", "gui span"); }
    flush();
    EXPECT_EQ(messages(), (std::vector<std::string>{"gui info", "client warn"}));
    EXPECT_EQ(span_names(), std::vector<std::string>{"gui span"});
}

TEST_F(BridgeTest, TheGateIsJudgedForEverySpanAndEventAsItHappens) {
    auto emit = [](const char* text) { KLOG_INFO("korvane_gui", text); };
    emit("on");
    auto kept = klog::Span::open(klog::Level::Info, "korvane_gui", "opened while on");
    gate_ = false;
    emit("off");  // the same call site, now refused
    auto refused = klog::Span::open(klog::Level::Info, "korvane_gui", "opened while off");
    kept = klog::Span();  // closes: it was admitted, so it is exported
    refused = klog::Span();
    gate_ = true;
    emit("on again");
    flush();
    EXPECT_EQ(messages(), (std::vector<std::string>{"on", "on again"}));
    EXPECT_EQ(span_names(), std::vector<std::string>{"opened while on"});
}

TEST_F(BridgeTest, SpansCarryTheirContextAndEventsBecomeSpanEventsAndRecordsWithTrace) {
    auto outer = klog::Span::open(klog::Level::Info, "korvane_gui::updater", "firmware_update",
                                  {{"device", "3f2a"}});
    auto outer_entered = outer.enter();
    // A span the filter refuses sits between: the inner span's parent is the outer one.
    auto hidden = klog::Span::open(klog::Level::Info, "korvane_client", "hidden");
    auto hidden_entered = hidden.enter();
    auto inner = klog::Span::open(klog::Level::Info, "korvane_gui", "step");
    {
        auto entered = inner.enter();
        KLOG_ERROR("korvane_gui", "Step failed", {"error", "gone"},
                   {"count", std::uint64_t{1} << 63});
    }
    inner = klog::Span();
    KLOG_INFO("korvane_gui", "outside inner");
    { auto released = std::move(hidden_entered); }
    hidden = klog::Span();
    { auto released = std::move(outer_entered); }
    outer = klog::Span();
    KLOG_INFO("korvane_gui", "outside every span");
    flush();

    auto spans = spans_->inner().items();
    ASSERT_EQ(spans.size(), 2u);
    const tel::FinishedSpan& step = spans[0];
    const tel::FinishedSpan& update = spans[1];
    EXPECT_EQ(step.name, "step");
    EXPECT_EQ(step.context.trace_id, update.context.trace_id);
    EXPECT_EQ(step.parent_span_id, update.context.span_id);
    EXPECT_TRUE(tel::is_zero(update.parent_span_id));
    EXPECT_EQ(update.context.trace_flags, 0x01);
    EXPECT_EQ(update.scope->name, "korvane-app");
    EXPECT_EQ(step.status.code, tel::SpanStatus::Code::Error);
    EXPECT_EQ(step.status.description, "Step failed");

    EXPECT_EQ(std::get<std::string>(*attribute(update.attributes, "device")), "3f2a");
    EXPECT_EQ(std::get<std::string>(*attribute(update.attributes, "target")),
              "korvane_gui::updater");
    EXPECT_NE(std::get<std::string>(*attribute(update.attributes, "code.filepath"))
                  .find("bridge_test.cpp"),
              std::string::npos);
    for (const char* key :
         {"code.namespace", "code.lineno", "thread.id", "thread.name", "busy_ns", "idle_ns"}) {
        EXPECT_NE(attribute(update.attributes, key), nullptr) << key;
    }
    EXPECT_EQ(attribute(update.attributes, "level"), nullptr);  // the level is not recorded

    ASSERT_EQ(step.events.size(), 1u);
    EXPECT_EQ(step.events[0].name, "Step failed");
    EXPECT_EQ(std::get<std::string>(*attribute(step.events[0].attributes, "error")), "gone");
    EXPECT_EQ(std::get<std::string>(*attribute(step.events[0].attributes, "level")), "ERROR");
    // An unsigned value beyond the signed range is kept as its decimal text.
    EXPECT_EQ(std::get<std::string>(*attribute(step.events[0].attributes, "count")),
              "9223372036854775808");
    ASSERT_EQ(update.events.size(), 1u);
    EXPECT_EQ(update.events[0].name, "outside inner");

    auto records = logs_->items();
    ASSERT_EQ(records.size(), 3u);
    ASSERT_TRUE(records[0].trace.has_value());
    EXPECT_EQ(records[0].trace->span_id, step.context.span_id);
    EXPECT_EQ(records[0].severity_number, 17);
    EXPECT_EQ(records[0].target, "korvane_gui");
    EXPECT_EQ(records[1].trace->span_id, update.context.span_id);
    EXPECT_FALSE(records[2].trace.has_value());
}

TEST_F(BridgeTest, RootSpansStartNewTraces) {
    { auto a = klog::Span::open(klog::Level::Info, "korvane_gui", "a"); }
    { auto b = klog::Span::open(klog::Level::Info, "korvane_gui", "b"); }
    flush();
    auto spans = spans_->inner().items();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_NE(spans[0].context.trace_id, spans[1].context.trace_id);
    EXPECT_NE(spans[0].context.span_id, spans[1].context.span_id);
}

// A wall clock that the test sets by hand, as a user or the time service would the system's.
std::atomic<std::chrono::system_clock::rep> g_wall_ticks{0};

std::chrono::system_clock::time_point hand_set_wall() {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(g_wall_ticks.load()));
}

void set_wall(std::chrono::system_clock::time_point t) {
    g_wall_ticks = t.time_since_epoch().count();
}

struct HandSetWallClock {
    HandSetWallClock() { klog::detail::set_wall_clock(&hand_set_wall); }
    ~HandSetWallClock() { klog::detail::set_wall_clock(nullptr); }
};

TEST_F(BridgeTest, ASpanLastsItsSteadyTimeWhereverTheWallClockIsSetMeanwhile) {
    using std::chrono::steady_clock;
    using std::chrono::system_clock;
    struct Case {
        std::string name;
        system_clock::duration moved;
    };
    const std::vector<Case> cases = {
        {"set back two hours", -2h},
        {"set forward three hours", 3h},
        {"left alone", 0s},
    };
    const system_clock::time_point opened_at(std::chrono::seconds(1'700'000'000));
    constexpr auto kOpenFor = 20ms;
    std::vector<steady_clock::duration> outer;  // the steady time around each span
    {
        HandSetWallClock hand_set;
        for (const Case& c : cases) {
            set_wall(opened_at);
            const auto before = steady_clock::now();
            {
                auto span = klog::Span::open(klog::Level::Info, "korvane_gui::updater", c.name);
                set_wall(opened_at + c.moved);
                std::this_thread::sleep_for(kOpenFor);
            }
            outer.push_back(steady_clock::now() - before);
        }
    }
    flush();

    auto spans = spans_->inner().items();
    ASSERT_EQ(spans.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(spans[i].name, cases[i].name);
        EXPECT_EQ(spans[i].start_time, opened_at);
        const auto lasted = spans[i].end_time - spans[i].start_time;
        EXPECT_GE(lasted, kOpenFor);
        EXPECT_LE(lasted, outer[i]);
    }
}

TEST(Severity, Numbers) {
    EXPECT_EQ(tel::severity_number(klog::Level::Trace), 1);
    EXPECT_EQ(tel::severity_number(klog::Level::Debug), 5);
    EXPECT_EQ(tel::severity_number(klog::Level::Info), 9);
    EXPECT_EQ(tel::severity_number(klog::Level::Warn), 13);
    EXPECT_EQ(tel::severity_number(klog::Level::Error), 17);
}

}  // namespace
