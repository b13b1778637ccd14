#pragma once
// The bridge from the program's structured logging to the SDK: a logging sink that turns every
// admitted span into a finished span for the tracer provider and every admitted event into a log
// record for the logger provider (and, inside an admitted span, into an event of that span).
//
// What is admitted is judged afresh for every span as it opens and every event as it is emitted:
// first the gate (a flag that may change at any time), then the target rules.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/log.hpp"
#include "korvane/telemetry/sdk.hpp"

namespace korvane::telemetry {

// A target matches a rule when it begins with the rule's prefix; it is admitted from `least` up.
struct TargetRule {
    std::string prefix;
    log::Level least;
};

struct BridgeOptions {
    const std::atomic<bool>* gate = nullptr;  // null: always open
    std::vector<TargetRule> rules;            // a target no rule matches is dropped
    std::string scope_name;                   // the tracer's instrumentation scope
};

class LogBridge final : public log::Sink {
  public:
    LogBridge(BridgeOptions options, std::shared_ptr<TracerProvider> tracer,
              std::shared_ptr<LoggerProvider> logger);

    log::Level max_level() const override { return max_level_; }
    bool enabled(log::Level level, std::string_view target) const override;
    void on_event(const log::Event& event) override;
    void on_span_open(const log::SpanPtr& span, std::size_t slot) override;
    void on_span_close(const log::SpanPtr& span, std::size_t slot) override;

  private:
    struct OpenSpan;
    // The record this sink attached to `span` or to its nearest ancestor that it admitted.
    static std::shared_ptr<OpenSpan> nearest_admitted(const log::SpanData* span, std::size_t slot);

    BridgeOptions options_;
    log::Level max_level_;
    std::shared_ptr<TracerProvider> tracer_;
    std::shared_ptr<LoggerProvider> logger_;
    std::shared_ptr<const InstrumentationScope> scope_;
    // The slot the log facade gave this sink (events carry no slot of their own); -1 until the
    // first span opened, and until then no span can carry a record of this sink.
    std::atomic<int> slot_{-1};
};

// Severity numbers of the levels: TRACE 1, DEBUG 5, INFO 9, WARN 13, ERROR 17.
std::uint8_t severity_number(log::Level level);

}  // namespace korvane::telemetry
