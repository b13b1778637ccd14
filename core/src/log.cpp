/*
 * Hands log events and spans to a set of installed sinks. Installing or removing a sink builds a
 * new snapshot of the set under a mutex and publishes it, along with a minimum level that serves
 * as a cheap filter; emitting an event or opening a span reads the current snapshot without that
 * mutex. A span notifies the sinks that admitted it when it opens, and the same ones when it
 * closes. Entering a span makes it current in a context, from which events take their span and new
 * spans their parent. A capturing sink keeps what it receives in memory for later inspection.
 */
#include "korvane/core/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <ostream>
#include <random>

namespace korvane::log {

namespace {

// The installed sinks, published as immutable snapshots. A snapshot that is replaced is kept
// until the process ends: sinks change a handful of times per run, and a reader never has to
// take a lock or a reference count on the hot path.
struct SinkEntry {
    std::shared_ptr<Sink> sink;
    // Index of this sink's place in the slots of a span. Two entries in one list never share it,
    // but a removed sink's slot can be given to a later one.
    std::size_t slot;
};
struct SinkList {
    std::vector<SinkEntry> entries;
};

std::mutex g_registry_mutex;
// Owns the current list as well as the replaced ones, since g_sinks is only a raw pointer into it.
// The entries hold shared pointers, so a sink once installed also lives until the process ends.
std::vector<std::unique_ptr<SinkList>> g_retired;  // guarded by g_registry_mutex
std::atomic<const SinkList*> g_sinks{nullptr};

const SinkList* sinks() { return g_sinks.load(std::memory_order_acquire); }

// The caller must hold g_registry_mutex. With no entries the minimum level stays at kOff.
void publish(std::unique_ptr<SinkList> list) {
    int min_level = detail::kOff;
    for (const auto& e : list->entries) {
        min_level = std::min(min_level, static_cast<int>(e.sink->max_level()));
    }
    const SinkList* raw = list.get();
    g_retired.push_back(std::move(list));
    // The release pairs with the acquire in sinks(): a thread that sees the new pointer also sees
    // the filled list. The level below can be relaxed because it is only a first filter, and each
    // sink is still asked through enabled().
    g_sinks.store(raw, std::memory_order_release);
    detail::g_min_level.store(min_level, std::memory_order_relaxed);
}

std::atomic<std::uint64_t> g_next_thread_id{1};

SpanContext& thread_context() {
    thread_local SpanContext context;
    return context;
}

// Set by ContextScope to replace the thread's own context; null means that thread_context()
// applies.
thread_local SpanContext* t_context = nullptr;

std::atomic<detail::WallClock> g_wall_clock{nullptr};

std::chrono::system_clock::time_point wall_now() {
    detail::WallClock clock = g_wall_clock.load(std::memory_order_relaxed);
    // Setting a null clock goes back to the system clock.
    return clock != nullptr ? clock() : std::chrono::system_clock::now();
}

std::uint64_t new_span_id() {
    // Unique for the process, and not predictable across runs.
    static std::atomic<std::uint64_t> counter{std::random_device{}() | 1u};
    // The step is odd, so repeated addition modulo 2^64 runs through every value before one comes
    // back.
    return counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
}

}  // namespace

namespace detail {

std::atomic<int> g_min_level{kOff};

void set_wall_clock(WallClock clock) { g_wall_clock.store(clock, std::memory_order_relaxed); }

bool any_enabled(Level level, std::string_view target) {
    const SinkList* list = sinks();
    if (list == nullptr) return false;
    for (const auto& e : list->entries) {
        if (e.sink->enabled(level, target)) return true;
    }
    return false;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields, const std::source_location& location) {
    const SinkList* list = sinks();
    if (list == nullptr) return;
    // Built once, so that all sinks get the same wall time and the same current span for an event.
    Event event{level,
                target,
                message,
                fields,
                current_span(),
                wall_now(),
                location,
                &current_thread_info()};
    for (const auto& e : list->entries) {
        if (e.sink->enabled(level, target)) e.sink->on_event(event);
    }
}

}  // namespace detail

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

// Strings come back without quotes or escapes, so the text 1 and the number 1 look the same.
std::string value_text(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else {
                return fmt::format("{}", v);
            }
        },
        value);
}

void PrintTo(const Field& field, std::ostream* os) {
    *os << field.name << '=' << value_text(field.value);
}

// Filled on a thread's first call and then kept, so a later change of the thread's name is not
// seen. Ids count up from 1 in the order of first use.
const ThreadInfo& current_thread_info() {
    thread_local ThreadInfo info = [] {
        ThreadInfo i;
        i.id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
        char name[64] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) i.name = name;
        return i;
    }();
    return info;
}

bool install_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_registry_mutex);
    auto next = std::make_unique<SinkList>();
    if (const SinkList* current = sinks()) next->entries = current->entries;
    std::array<bool, kSpanSlots> used{};
    for (const auto& e : next->entries) used[e.slot] = true;
    // The lowest free slot is taken: with 0 and 2 in use, the new sink gets 1. When all are in
    // use, nothing is published and the installed set stays as it was.
    auto free = std::find(used.begin(), used.end(), false);
    if (free == used.end()) return false;
    next->entries.push_back({std::move(sink), static_cast<std::size_t>(free - used.begin())});
    publish(std::move(next));
    return true;
}

// Removes every entry of this sink, even if it was installed twice. The sink can still be called
// afterwards, by a thread that reads an older snapshot or by the close of a span it admitted.
void remove_sink(const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(g_registry_mutex);
    auto next = std::make_unique<SinkList>();
    if (const SinkList* current = sinks()) next->entries = current->entries;
    std::erase_if(next->entries, [&](const SinkEntry& e) { return e.sink == sink; });
    publish(std::move(next));
}

SpanContext& current_context() { return t_context != nullptr ? *t_context : thread_context(); }

SpanPtr current_span() { return current_context().current; }

// Scopes may nest, and each restores the pointer it found, so they must end in reverse order on
// the thread that made them.
ContextScope::ContextScope(SpanContext* context) : previous_(t_context) { t_context = context; }
ContextScope::~ContextScope() { t_context = previous_; }

// ---- SpanData

Fields SpanData::fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
}

std::chrono::nanoseconds SpanData::busy_time() const {
    std::lock_guard lock(mutex_);
    auto busy = busy_;
    // busy_ holds only finished stretches, so the one in progress is added here.
    if (entered_ > 0) busy += std::chrono::steady_clock::now() - entered_at_;
    return busy;
}

std::chrono::steady_clock::duration SpanData::open_time() const {
    std::lock_guard lock(mutex_);
    return (closed_flag_ ? closed_ : std::chrono::steady_clock::now()) - opened_;
}

// Adds a steady-clock duration to the wall-clock start, so an adjustment of the wall clock during
// the span does not distort its length. For a span still open this is the present moment.
std::chrono::system_clock::time_point SpanData::end_time() const {
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(open_time());
}

std::chrono::nanoseconds SpanData::idle_time() const {
    auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(open_time());
    // The two times are read one after the other under separate locks. In an open span that has
    // been entered all along, the total may be 100 ns and the busy time, read later, 105 ns, hence
    // the floor of zero.
    return std::max(std::chrono::nanoseconds{0}, total - busy_time());
}

std::shared_ptr<void> SpanData::slot(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < kSpanSlots ? slots_[index] : nullptr;
}

void SpanData::set_slot(std::size_t index, std::shared_ptr<void> value) const {
    std::lock_guard lock(mutex_);
    // An index out of range is ignored. A replaced value may be destroyed here with the lock held,
    // so its destructor must not call back into this span.
    if (index < kSpanSlots) slots_[index] = std::move(value);
}

// ---- Span

Span Span::open(Level level, std::string_view target, std::string_view name, Fields fields,
                std::source_location location) {
    Span span;
    // The span returned here has no data, and close(), record() and enter() do nothing lasting on
    // it.
    if (static_cast<int>(level) < detail::g_min_level.load(std::memory_order_relaxed)) return span;
    const SinkList* list = sinks();
    if (list == nullptr) return span;
    // The admitting sinks are remembered in the span, so the close reaches the ones that saw the
    // open, whatever enabled() says or the registry holds by then.
    std::vector<SinkEntry> admitted;
    for (const auto& e : list->entries) {
        if (e.sink->enabled(level, target)) admitted.push_back(e);
    }
    if (admitted.empty()) return span;

    auto data = std::shared_ptr<SpanData>(new SpanData());
    data->id_ = new_span_id();
    // Opening only reads the current span; the new one becomes current through enter().
    data->parent_ = current_span();
    data->level_ = level;
    data->target_ = target;
    data->name_ = name;
    data->location_ = location;
    data->start_ = wall_now();
    data->opened_ = std::chrono::steady_clock::now();
    data->thread_ = current_thread_info();
    data->fields_ = std::move(fields);
    span.data_ = data;
    for (const auto& e : admitted) {
        span.admitted_.emplace_back(e.sink, e.slot);
        // Called last, when the data is complete, because a sink may read it at once, as
        // CaptureSink does.
        e.sink->on_span_open(data, e.slot);
    }
    return span;
}

Span::Span(Span&& other) noexcept
    : data_(std::move(other.data_)), admitted_(std::move(other.admitted_)) {}

Span& Span::operator=(Span&& other) noexcept {
    if (this != &other) {
        // The span held so far is closed, and its sinks told, before the new one takes its place.
        close();
        data_ = std::move(other.data_);
        admitted_ = std::move(other.admitted_);
    }
    return *this;
}

Span::~Span() { close(); }

// A second call does nothing, since the first one drops data_. That also lets the destructor
// follow an explicit close.
void Span::close() {
    if (!data_) return;
    {
        std::lock_guard lock(data_->mutex_);
        data_->closed_ = std::chrono::steady_clock::now();
        data_->closed_flag_ = true;
        if (data_->entered_ > 0) {
            data_->busy_ += data_->closed_ - data_->entered_at_;
            // The time up to the close is now in busy_, so the start moves forward to keep it from
            // being counted twice.
            data_->entered_at_ = data_->closed_;
        }
    }
    // The lock must be released by now: sinks may call methods that take it, as CaptureSink does
    // with fields().
    for (const auto& [sink, slot] : admitted_) sink->on_span_close(data_, slot);
    data_.reset();
    admitted_.clear();
}

// A name already present gets the new value in its old position; otherwise the field is appended.
void Span::record(std::string_view name, Value value) const {
    if (!data_) return;
    std::lock_guard lock(data_->mutex_);
    for (auto& f : data_->fields_) {
        if (f.name == name) {
            f.value = std::move(value);
            return;
        }
    }
    data_->fields_.emplace_back(name, std::move(value));
}

// The guard keeps the context that is current now and restores that same one, even if a
// ContextScope has changed the thread's context since. The context must therefore outlive the
// guard.
EnterGuard Span::enter() const { return EnterGuard(data_, &current_context()); }

EnterGuard::EnterGuard(std::shared_ptr<SpanData> span, SpanContext* context)
    : span_(std::move(span)), context_(context) {
    if (!span_) return;
    previous_ = context_->current;
    context_->current = span_;
    std::lock_guard lock(span_->mutex_);
    // Only the first of several overlapping entries starts the clock, so nested or parallel
    // entries count once.
    if (span_->entered_++ == 0) span_->entered_at_ = std::chrono::steady_clock::now();
}

EnterGuard::EnterGuard(EnterGuard&& other) noexcept
    : span_(std::move(other.span_)),
      context_(std::exchange(other.context_, nullptr)),
      previous_(std::move(other.previous_)) {}

EnterGuard::~EnterGuard() {
    if (!span_ || context_ == nullptr) return;
    // Puts back the span found on entry, so guards on one context must end in reverse order.
    context_->current = std::move(previous_);
    std::lock_guard lock(span_->mutex_);
    // If the span was closed while entered, close() has already added the time.
    if (--span_->entered_ == 0 && !span_->closed_flag_) {
        span_->busy_ += std::chrono::steady_clock::now() - span_->entered_at_;
    }
}

// ---- CaptureSink

const Value* CaptureSink::Record::field(std::string_view name) const {
    // The pointer leads into this record, so it is valid only while the record and its fields stay
    // unchanged.
    for (const auto& f : fields) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

// A missing field and an empty string both give empty text; field() tells them apart.
std::string CaptureSink::Record::field_text(std::string_view name) const {
    const Value* v = field(name);
    return v ? value_text(*v) : std::string();
}

void CaptureSink::on_event(const Event& event) {
    Record r{event.level,
             std::string(event.target),
             std::string(event.message),
             Fields(event.fields.begin(), event.fields.end()),
             event.span ? event.span->id() : 0,
             {}};
    // Walks from the innermost span outwards: an event in "inner" within "outer" records inner,
    // then outer.
    for (const SpanData* s = event.span.get(); s != nullptr; s = s->parent().get()) {
        r.span_names.push_back(s->name());
    }
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
}

void CaptureSink::on_span_open(const SpanPtr& span, std::size_t) {
    std::lock_guard lock(mutex_);
    spans_.push_back({span->id(), span->parent() ? span->parent()->id() : 0, span->name(),
                      span->target(), span->fields(), false});
}

void CaptureSink::on_span_close(const SpanPtr& span, std::size_t) {
    // Read again at the close to pick up what record() added since the open, and before this
    // sink's own lock is taken.
    auto fields = span->fields();
    std::lock_guard lock(mutex_);
    for (auto& s : spans_) {
        if (s.id == span->id()) {
            s.closed = true;
            s.fields = std::move(fields);
        }
    }
}

std::vector<CaptureSink::Record> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Returns copies, so the caller can go through them while other threads go on logging.
std::vector<CaptureSink::Record> CaptureSink::records_with(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& r : records_) {
        if (r.message == message) out.push_back(r);
    }
    return out;
}

std::vector<CaptureSink::SpanRecord> CaptureSink::spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    spans_.clear();
}

// The registry is shared by the process, so events from other threads are captured as well.
ScopedCapture::ScopedCapture(Level min_level) : sink_(std::make_shared<CaptureSink>(min_level)) {
    install_sink(sink_);
}

ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace korvane::log
