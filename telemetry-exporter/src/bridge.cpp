#include "korvane/telemetry/bridge.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace korvane::telemetry {

namespace {

std::uint64_t random_u64() {
    thread_local std::mt19937_64 rng([] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }());
    return rng();
}

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
    std::array<std::uint8_t, N> id{};
    do {
        for (std::size_t i = 0; i < N; i += 8) {
            std::uint64_t r = random_u64();
            for (std::size_t j = 0; j < 8 && i + j < N; ++j)
                id[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
        }
    } while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }));
    return id;
}

constexpr std::uint8_t kSampled = 0x01;

// Unsigned numbers that fit are kept as integers, larger ones as their decimal text.
template <typename Out>
Out convert_value(const log::Value& value) {
    return std::visit(
        [](const auto& v) -> Out {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return Out{static_cast<std::int64_t>(v)};
                }
                return Out{std::to_string(v)};
            } else {
                return Out{v};
            }
        },
        value);
}

void add_fields(Attributes& out, std::span<const log::Field> fields) {
    for (const auto& f : fields) out.push_back({f.name, convert_value<AttributeValue>(f.value)});
}

void add_location(Attributes& out, std::string_view target, const std::source_location& where) {
    out.push_back({"code.filepath", std::string(where.file_name())});
    out.push_back({"code.namespace", std::string(target)});
    out.push_back({"code.lineno", static_cast<std::int64_t>(where.line())});
}

}  // namespace

std::uint8_t severity_number(log::Level level) {
    switch (level) {
        case log::Level::Trace:
            return 1;
        case log::Level::Debug:
            return 5;
        case log::Level::Info:
            return 9;
        case log::Level::Warn:
            return 13;
        case log::Level::Error:
            return 17;
    }
    return 9;
}

// What this sink keeps of a span it admitted, in the span's slot.
struct LogBridge::OpenSpan {
    TraceId trace_id{};
    SpanId span_id{};
    SpanId parent_id{};
    std::mutex mutex;
    std::vector<SpanEvent> events;  // guarded by mutex
    SpanStatus status;              // guarded by mutex
    bool closed = false;            // guarded by mutex
};

LogBridge::LogBridge(BridgeOptions options, std::shared_ptr<TracerProvider> tracer,
                     std::shared_ptr<LoggerProvider> logger)
    : options_(std::move(options)),
      max_level_(log::Level::Error),
      tracer_(std::move(tracer)),
      logger_(std::move(logger)),
      scope_(tracer_->tracer(options_.scope_name)) {
    for (const auto& rule : options_.rules) max_level_ = std::min(max_level_, rule.least);
    if (options_.rules.empty()) max_level_ = static_cast<log::Level>(log::detail::kOff - 1);
}

bool LogBridge::enabled(log::Level level, std::string_view target) const {
    if (options_.gate != nullptr && !options_.gate->load(std::memory_order_relaxed)) return false;
    for (const auto& rule : options_.rules) {
        if (target.starts_with(rule.prefix)) return level >= rule.least;
    }
    return false;
}

std::shared_ptr<LogBridge::OpenSpan> LogBridge::nearest_admitted(const log::SpanData* span,
                                                                 std::size_t slot) {
    for (; span != nullptr; span = span->parent().get()) {
        if (auto record = span->slot(slot)) return std::static_pointer_cast<OpenSpan>(record);
    }
    return nullptr;
}

void LogBridge::on_span_open(const log::SpanPtr& span, std::size_t slot) {
    slot_.store(static_cast<int>(slot), std::memory_order_relaxed);
    auto record = std::make_shared<OpenSpan>();
    if (auto parent = nearest_admitted(span->parent().get(), slot)) {
        record->trace_id = parent->trace_id;
        record->parent_id = parent->span_id;
    } else {
        record->trace_id = random_id<16>();
    }
    record->span_id = random_id<8>();
    span->set_slot(slot, record);
}

void LogBridge::on_span_close(const log::SpanPtr& span, std::size_t slot) {
    auto record = std::static_pointer_cast<OpenSpan>(span->slot(slot));
    if (!record) return;
    FinishedSpan out;
    out.context.trace_id = record->trace_id;
    out.context.span_id = record->span_id;
    out.context.trace_flags = kSampled;
    out.parent_span_id = record->parent_id;
    out.kind = SpanKind::Internal;
    out.name = span->name();
    out.start_time = span->start_time();
    out.end_time = span->end_time();
    const log::Fields fields = span->fields();
    out.attributes.reserve(fields.size() + 8);
    add_fields(out.attributes, fields);
    add_location(out.attributes, span->target(), span->location());
    out.attributes.push_back({"thread.id", static_cast<std::int64_t>(span->thread().id)});
    out.attributes.push_back({"thread.name", span->thread().name});
    out.attributes.push_back({"target", span->target()});
    out.attributes.push_back({"busy_ns", static_cast<std::int64_t>(span->busy_time().count())});
    out.attributes.push_back({"idle_ns", static_cast<std::int64_t>(span->idle_time().count())});
    {
        std::lock_guard lock(record->mutex);
        record->closed = true;
        out.events = std::move(record->events);
        out.status = std::move(record->status);
    }
    out.scope = scope_;
    tracer_->on_end(std::move(out));
}

void LogBridge::on_event(const log::Event& event) {
    std::shared_ptr<OpenSpan> span;
    if (int slot = slot_.load(std::memory_order_relaxed); slot >= 0 && event.span) {
        span = nearest_admitted(event.span.get(), static_cast<std::size_t>(slot));
    }

    LogRecord record;
    record.body = LogValue{std::string(event.message)};
    record.attributes.reserve(event.fields.size());
    for (const auto& f : event.fields) {
        record.attributes.emplace_back(f.name, convert_value<LogValue>(f.value));
    }
    record.target = std::string(event.target);
    if (span) record.trace = LogTraceContext{span->trace_id, span->span_id};
    record.timestamp = event.time;
    record.observed_timestamp = event.time;
    record.severity_number = severity_number(event.level);
    logger_->emit(std::move(record));

    if (!span) return;
    SpanEvent span_event{std::string(event.message), event.time, {}, 0};
    span_event.attributes.reserve(event.fields.size() + 5);
    add_fields(span_event.attributes, event.fields);
    span_event.attributes.push_back({"level", std::string(log::level_name(event.level))});
    span_event.attributes.push_back({"target", std::string(event.target)});
    add_location(span_event.attributes, event.target, event.location);
    std::lock_guard lock(span->mutex);
    if (span->closed) return;
    span->events.push_back(std::move(span_event));
    if (event.level == log::Level::Error) {
        span->status = {SpanStatus::Code::Error, std::string(event.message)};
    }
}

}  // namespace korvane::telemetry
