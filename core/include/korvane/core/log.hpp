#pragma once
// Structured logging: events and spans with a level, a target (the module path), a message and
// named fields. Nothing is written anywhere by this layer; sinks (telemetry, the test capture sink)
// receive what they ask for. An event that no sink wants costs one relaxed atomic load.

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// A field value. Integers keep their signedness; anything else that fmt can format is stored as
// its text, so callers may pass durations, enums with a formatter, or their own types.
using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
    std::string name;
    Value value;

    template <typename T>
    Field(std::string_view n, T&& v) : name(n), value(to_value(std::forward<T>(v))) {}

    bool operator==(const Field&) const = default;

    template <typename T>
    static Value to_value(T&& v) {
        using U = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<U, Value>) {
            return std::forward<T>(v);
        } else if constexpr (std::is_same_v<U, bool>) {
            return v;
        } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
            return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_integral_v<U>) {
            return static_cast<std::uint64_t>(v);
        } else if constexpr (std::is_floating_point_v<U>) {
            return static_cast<double>(v);
        } else if constexpr (std::is_convertible_v<T, std::string_view>) {
            return std::string(std::string_view(v));
        } else {
            return fmt::format("{}", std::forward<T>(v));
        }
    }
};

using Fields = std::vector<Field>;

// For test output: `name=value`.
void PrintTo(const Field& field, std::ostream* os);

// Text of a value as a sink or a test shows it: strings as they are, numbers in decimal,
// booleans as true/false.
std::string value_text(const Value& value);

// Number of per-sink slots a span carries for the sinks' own data.
inline constexpr std::size_t kSpanSlots = 4;

struct ThreadInfo {
    std::uint64_t id = 0;  // small number, unique for the process's life
    std::string name;      // the thread's name as the system knows it, may be empty
};

const ThreadInfo& current_thread_info();

// The shared record of one span. A span is open from `Span::open` until its `Span` handle is
// released; children and tasks keep the record alive as their parent context after it closed.
class SpanData {
  public:
    std::uint64_t id() const { return id_; }
    const std::shared_ptr<const SpanData>& parent() const { return parent_; }
    Level level() const { return level_; }
    const std::string& target() const { return target_; }
    const std::string& name() const { return name_; }
    const std::source_location& location() const { return location_; }
    std::chrono::system_clock::time_point start_time() const { return start_; }
    // The start plus the time the span has been open on the steady clock, up to its close (or
    // to now while it is open): the wall clock set back or forward meanwhile leaves its duration
    // alone.
    std::chrono::system_clock::time_point end_time() const;
    const ThreadInfo& thread() const { return thread_; }

    // A copy of the fields, including those recorded after the span opened.
    Fields fields() const;

    // Time spent entered (busy) and open but not entered (idle), up to now or to the close.
    std::chrono::nanoseconds busy_time() const;
    std::chrono::nanoseconds idle_time() const;

    // Data that a sink attached when the span opened (null when it did not want the span).
    std::shared_ptr<void> slot(std::size_t index) const;
    void set_slot(std::size_t index, std::shared_ptr<void> value) const;

  private:
    friend class Span;
    friend class EnterGuard;
    SpanData() = default;
    // How long the span has been open on the steady clock, up to its close or to now.
    std::chrono::steady_clock::duration open_time() const;

    std::uint64_t id_ = 0;
    std::shared_ptr<const SpanData> parent_;
    Level level_ = Level::Info;
    std::string target_;
    std::string name_;
    std::source_location location_;
    std::chrono::system_clock::time_point start_;
    ThreadInfo thread_;

    mutable std::mutex mutex_;
    Fields fields_;
    mutable std::array<std::shared_ptr<void>, kSpanSlots> slots_;
    std::chrono::steady_clock::time_point opened_;
    std::chrono::steady_clock::time_point closed_;
    std::chrono::steady_clock::time_point entered_at_;
    std::chrono::nanoseconds busy_{0};
    int entered_ = 0;
    bool closed_flag_ = false;
};

using SpanPtr = std::shared_ptr<const SpanData>;

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    SpanPtr span;  // the current span where the event happened, or null
    std::chrono::system_clock::time_point time;
    std::source_location location;
    const ThreadInfo* thread;
};

// A receiver of events and spans. `enabled` is the sink's filter: it is asked for every event and
// every span as it happens (never cached), so a filter may change its mind at any time.
// `max_level` bounds what `enabled` can admit; it is read when the sink is installed.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual Level max_level() const { return Level::Trace; }
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void on_event(const Event& event) = 0;
    // Called when a span this sink admitted opens and closes. `slot` is the sink's slot index.
    virtual void on_span_open(const SpanPtr& span, std::size_t slot) {
        (void)span;
        (void)slot;
    }
    virtual void on_span_close(const SpanPtr& span, std::size_t slot) {
        (void)span;
        (void)slot;
    }
};

// Installs a sink process-wide; returns false when every slot is taken. Removing it stops
// deliveries after the call returns (calls already running may still finish).
bool install_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

namespace detail {
inline constexpr int kOff = 5;
// The wall clock that stamps span starts and event times: the system's, unless a test has set
// one of its own to move the time under an open span (null sets the system's back).
using WallClock = std::chrono::system_clock::time_point (*)();
void set_wall_clock(WallClock clock);
// The lowest level any installed sink can admit; kOff with no sinks.
extern std::atomic<int> g_min_level;
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields, const std::source_location& location);
bool any_enabled(Level level, std::string_view target);
}  // namespace detail

// Cheap test for callers that build expensive fields.
inline bool enabled(Level level, std::string_view target) {
    return static_cast<int>(level) >= detail::g_min_level.load(std::memory_order_relaxed) &&
           detail::any_enabled(level, target);
}

// The context that holds the current span of a thread or of a runtime task.
struct SpanContext {
    SpanPtr current;
};

// The context in force on this thread: a task's while the runtime runs one of its handlers,
// else the thread's own.
SpanContext& current_context();
SpanPtr current_span();

// Makes `context` current on this thread until the scope ends (the runtime uses it to carry a
// task's span across its resumptions on any worker).
class ContextScope {
  public:
    explicit ContextScope(SpanContext* context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

  private:
    SpanContext* previous_;
};

class EnterGuard;

// A span handle. Opening asks every sink; the span's parent is the current span. The span closes
// when the handle is released.
class Span {
  public:
    Span() = default;
    static Span open(Level level, std::string_view target, std::string_view name,
                     Fields fields = {},
                     std::source_location location = std::source_location::current());
    Span(Span&& other) noexcept;
    Span& operator=(Span&& other) noexcept;
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span();

    // Makes this span current until the guard is released. Inside a runtime task the guard may
    // live across suspensions: the task's context carries it.
    [[nodiscard]] EnterGuard enter() const;
    void record(std::string_view name, Value value) const;
    SpanPtr data() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    void close();
    std::shared_ptr<SpanData> data_;
    // The sinks that admitted the span, so that its close reaches exactly them.
    std::vector<std::pair<std::shared_ptr<Sink>, std::size_t>> admitted_;
};

class EnterGuard {
  public:
    EnterGuard(EnterGuard&& other) noexcept;
    EnterGuard& operator=(EnterGuard&&) = delete;
    EnterGuard(const EnterGuard&) = delete;
    ~EnterGuard();

  private:
    friend class Span;
    EnterGuard(std::shared_ptr<SpanData> span, SpanContext* context);
    std::shared_ptr<SpanData> span_;
    SpanContext* context_ = nullptr;
    SpanPtr previous_;
};

// A sink that keeps everything, for tests. It admits every level of every target unless given a
// minimum level.
class CaptureSink : public Sink {
  public:
    struct Record {
        Level level;
        std::string target;
        std::string message;
        Fields fields;
        std::uint64_t span_id;                // 0 when outside any span
        std::vector<std::string> span_names;  // the current span and its ancestors, innermost first

        const Value* field(std::string_view name) const;
        std::string field_text(std::string_view name) const;  // "" when absent
    };
    struct SpanRecord {
        std::uint64_t id;
        std::uint64_t parent_id;
        std::string name;
        std::string target;
        Fields fields;
        bool closed;
    };

    explicit CaptureSink(Level min_level = Level::Trace) : min_level_(min_level) {}
    Level max_level() const override { return min_level_; }
    bool enabled(Level level, std::string_view) const override { return level >= min_level_; }
    void on_event(const Event& event) override;
    void on_span_open(const SpanPtr& span, std::size_t slot) override;
    void on_span_close(const SpanPtr& span, std::size_t slot) override;

    std::vector<Record> records() const;
    std::vector<Record> records_with(std::string_view message) const;
    std::vector<SpanRecord> spans() const;
    void clear();

  private:
    Level min_level_;
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    std::vector<SpanRecord> spans_;
};

// Installs a CaptureSink for the life of the object.
class ScopedCapture {
  public:
    explicit ScopedCapture(Level min_level = Level::Trace);
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& operator*() const { return *sink_; }
    CaptureSink* operator->() const { return sink_.get(); }

  private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace korvane::log

// KORVANE_LOG(level, target, message [, fields...]): the message (a fmt format string with its
// arguments given as a single fmt::format(...) call, or a plain text) and the fields are built
// only when some sink wants the event. The target is one of korvane/core/log_targets.hpp.
//   KLOG_WARN(targets::kClientTransport, "No pending request for response, discarding",
//             {"request_id", id});
#define KORVANE_LOG(level, target, message, ...)                                                  \
    do {                                                                                          \
        if (::korvane::log::enabled((level), (target))) {                                         \
            const ::korvane::log::Field korvane_log_fields_[] = {::korvane::log::Field("", false) \
                                                                     __VA_OPT__(, ) __VA_ARGS__}; \
            ::korvane::log::detail::emit(                                                         \
                (level), (target), (message),                                                     \
                std::span<const ::korvane::log::Field>(korvane_log_fields_).subspan(1),           \
                std::source_location::current());                                                 \
        }                                                                                         \
    } while (false)

#define KLOG_TRACE(target, message, ...) \
    KORVANE_LOG(::korvane::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_DEBUG(target, message, ...) \
    KORVANE_LOG(::korvane::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_INFO(target, message, ...) \
    KORVANE_LOG(::korvane::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_WARN(target, message, ...) \
    KORVANE_LOG(::korvane::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_ERROR(target, message, ...) \
    KORVANE_LOG(::korvane::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
