/*
 * Checks the logging calls by installing a scoped capture sink, emitting events and spans through
 * the public macros and classes, and reading back what the sink stored. An event takes its span
 * context from the spans entered at that moment, so the order of opening, entering and leaving
 * scopes decides what the assertions see. The cases cover stored fields, span nesting, level
 * filtering before arguments are evaluated, and a span following a coroutine across suspensions.
 */
#include "korvane/core/log.hpp"

#include <gtest/gtest.h>

#include "korvane/core/runtime.hpp"

namespace klog = korvane::log;
namespace rt = korvane::rt;
using korvane::log::Level;

TEST(Log, FieldsAndSpanContextReachTheCaptureSink) {
    klog::ScopedCapture capture;
    {
        auto span = klog::Span::open(Level::Info, "korvane_gui::updater", "firmware_update",
                                    {{"device", "b0c9e307"}});
        // The guard needs a name: a discarded temporary would leave the span before the event
        // below. Declared after the span, it is also destroyed first, so the span is left before
        // it closes.
        auto entered = span.enter();
        KLOG_WARN("korvane_client::transport", "No pending request for response, discarding",
                  {"request_id", std::uint8_t{7}}, {"inner", true}, {"fraction", 0.5});
        // Recorded after the event, so "steps" shows up in the span's own fields and not in the
        // event's.
        span.record("steps", 2);
    }
    KLOG_INFO("korvane_gui", "App started");

    auto records = capture->records();
    ASSERT_EQ(records.size(), 2u);
    const auto& r = records[0];
    EXPECT_EQ(r.level, Level::Warn);
    EXPECT_EQ(r.target, "korvane_client::transport");
    EXPECT_EQ(r.message, "No pending request for response, discarding");
    // The uint8_t 7 passed above is stored widened to uint64_t.
    EXPECT_EQ(r.fields,
              (klog::Fields{{"request_id", std::uint64_t{7}}, {"inner", true}, {"fraction", 0.5}}));
    EXPECT_EQ(std::get<std::uint64_t>(*r.field("request_id")), 7u);
    EXPECT_EQ(r.span_names, std::vector<std::string>{"firmware_update"});
    EXPECT_EQ(records[1].span_id, 0u) << "the span is no longer current after its guard";

    auto spans = capture->spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_TRUE(spans[0].closed);
    EXPECT_EQ(spans[0].fields, (klog::Fields{{"device", "b0c9e307"}, {"steps", 2}}));
}

TEST(Log, NestedSpansFormATreeAndFilteredSpansAreSkipped) {
    klog::ScopedCapture capture(Level::Info);
    auto outer = klog::Span::open(Level::Info, "korvane_gui", "outer");
    auto g1 = outer.enter();
    auto hidden = klog::Span::open(Level::Debug, "korvane_gui", "hidden");
    EXPECT_FALSE(hidden) << "no sink wants a DEBUG span";
    // Entering the filtered span must leave "outer" current, so that "inner" becomes its direct
    // child.
    auto g2 = hidden.enter();
    auto inner = klog::Span::open(Level::Info, "korvane_gui", "inner");
    auto g3 = inner.enter();
    KLOG_DEBUG("korvane_gui", "dropped");
    KLOG_ERROR("korvane_gui", "kept");
    auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    // Names run from the innermost span outwards.
    EXPECT_EQ(records[0].span_names, (std::vector<std::string>{"inner", "outer"}));
}

TEST(Log, FieldsAreBuiltOnlyWhenSomeSinkWantsTheEvent) {
    int built = 0;
    auto expensive = [&] {
        ++built;
        return std::string("x");
    };
    // The macro must test for a listening sink before evaluating its arguments; a plain function
    // call would already have run expensive().
    KLOG_INFO("korvane_gui", "nobody listens", {"v", expensive()});
    EXPECT_EQ(built, 0);
    klog::ScopedCapture capture(Level::Warn);
    KLOG_INFO("korvane_gui", "below the sink's level", {"v", expensive()});
    EXPECT_EQ(built, 0);
    KLOG_WARN("korvane_gui", fmt::format("Transport read error: {}", "gone"), {"v", expensive()});
    EXPECT_EQ(built, 1);
    EXPECT_EQ(capture->records().at(0).message, "Transport read error: gone");
}

TEST(Log, AnEventInATaskStartedInsideASpanCarriesThatSpan) {
    klog::ScopedCapture capture;
    // Declared after the capture, so the runtime is destroyed while the sink still exists.
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 4});
    rt::Task<void> task;
    {
        auto span = klog::Span::open(Level::Info, "korvane_gui::updater", "bootloader_update");
        auto entered = span.enter();
        // The span is current only during this call, yet the task may run after the guard is gone.
        // The lambda captures nothing because its closure dies with this statement, while the
        // coroutine lives on.
        task = runtime.spawn([]() -> rt::Async<void> {
            KLOG_INFO("korvane_gui", "before");
            // Resumptions may land on any worker; the span goes with the task.
            for (int i = 0; i < 20; ++i) co_await rt::sleep_for(std::chrono::milliseconds(1));
            KLOG_INFO("korvane_gui", "after");
            auto child = klog::Span::open(Level::Info, "korvane_gui", "step");
            auto g = child.enter();
            co_await rt::sleep_for(std::chrono::milliseconds(1));
            KLOG_INFO("korvane_gui", "in step");
        }());
    }
    KLOG_INFO("korvane_gui", "outside");
    // Joining first ensures that the task's three events are recorded before they are looked up.
    task.join();

    for (const auto* message : {"before", "after"}) {
        auto r = capture->records_with(message);
        ASSERT_EQ(r.size(), 1u) << message;
        EXPECT_EQ(r[0].span_names, std::vector<std::string>{"bootloader_update"}) << message;
    }
    EXPECT_EQ(capture->records_with("in step").at(0).span_names,
              (std::vector<std::string>{"step", "bootloader_update"}));
    EXPECT_TRUE(capture->records_with("outside").at(0).span_names.empty())
        << "the task's span does not leak onto the spawning thread";
}
