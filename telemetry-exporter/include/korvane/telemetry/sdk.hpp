#pragma once
// A small telemetry SDK: the records of finished spans and log records, the resource they are
// stamped with, and the tracer and logger providers, each with one batch thread that hands
// batches to an exporter.
//
// Recording never waits for an export: a finished span or a log record is put on a bounded queue
// (dropped when the queue is full) and the batch thread exports it later, on a timer, when a full
// batch is waiting, on force-flush and on shutdown.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::telemetry {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Ids as byte strings, most significant byte first.
using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

bool is_zero(const SpanId& id);

// The value of a span, event, link, scope or resource attribute.
using AttributeValue =
    std::variant<bool, std::int64_t, double, std::string, std::vector<bool>,
                 std::vector<std::int64_t>, std::vector<double>, std::vector<std::string>>;

struct Attribute {
    std::string key;
    AttributeValue value;
    bool operator==(const Attribute&) const = default;
};
using Attributes = std::vector<Attribute>;

struct TraceStateEntry {
    std::string key;
    std::string value;
    bool operator==(const TraceStateEntry&) const = default;
};

struct SpanContext {
    TraceId trace_id{};
    SpanId span_id{};
    std::uint8_t trace_flags = 0;  // 0x01: sampled
    std::vector<TraceStateEntry> trace_state;
    bool remote = false;
};

enum class SpanKind : std::uint8_t { Internal, Server, Client, Producer, Consumer };

struct SpanStatus {
    enum class Code : std::uint8_t { Unset, Ok, Error };
    Code code = Code::Unset;
    std::string description;  // for Error
};

struct SpanEvent {
    std::string name;
    WallTime time;
    Attributes attributes;
    std::uint32_t dropped_attributes_count = 0;
};

struct SpanLink {
    SpanContext context;
    Attributes attributes;
    std::uint32_t dropped_attributes_count = 0;
};

// Who recorded a span. Two scopes are the same when name, version, schema URL and the attributes
// (in any order) are equal; an absent version or URL differs from every text, the empty one too.
struct InstrumentationScope {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> schema_url;
    Attributes attributes;
};
bool same_scope(const InstrumentationScope& a, const InstrumentationScope& b);
std::size_t scope_hash(const InstrumentationScope& scope);

struct FinishedSpan {
    SpanContext context;
    SpanId parent_span_id{};  // all zero: no parent
    bool parent_is_remote = false;
    SpanKind kind = SpanKind::Internal;
    std::string name;
    WallTime start_time;
    WallTime end_time;
    Attributes attributes;
    std::uint32_t dropped_attributes_count = 0;
    std::vector<SpanEvent> events;
    std::uint32_t dropped_events_count = 0;
    std::vector<SpanLink> links;
    std::uint32_t dropped_links_count = 0;
    SpanStatus status;
    std::shared_ptr<const InstrumentationScope> scope;  // never null in a span a tracer made
};

// The value of a log record's body or attribute.
struct LogValue;
using LogBytes = std::vector<std::uint8_t>;
using LogList = std::vector<LogValue>;
using LogMap = std::vector<std::pair<std::string, LogValue>>;
struct LogValue {
    std::variant<std::int64_t, double, std::string, bool, LogBytes, LogList, LogMap> value;
};

struct LogTraceContext {
    TraceId trace_id{};
    SpanId span_id{};
};

struct LogRecord {
    std::optional<LogValue> body;
    std::vector<std::pair<std::string, LogValue>> attributes;  // in the order recorded
    std::optional<std::string> target;
    std::optional<LogTraceContext> trace;
    std::optional<WallTime> timestamp;
    std::optional<WallTime> observed_timestamp;
    std::optional<std::uint8_t> severity_number;  // 1 to 24
};

// The entity that produces telemetry: attributes with unique keys, in the order they were first
// set, and an optional schema URL.
class Resource {
  public:
    Resource() = default;
    explicit Resource(Attributes attributes, std::optional<std::string> schema_url = {});

    // The built-in detectors: the SDK's own attributes (telemetry.sdk.*, its version the
    // program's), service.name "unknown_service", then the pairs of `attributes` (the standard
    // OTEL_RESOURCE_ATTRIBUTES, read by the program's configuration) and `service_name`
    // (OTEL_SERVICE_NAME) when not empty.
    static Resource default_resource(std::string_view sdk_version, std::string_view attributes = {},
                                     std::string_view service_name = {});

    // Sets `key` (replacing its value in place when it is already there).
    void set(std::string key, AttributeValue value);
    const Attributes& attributes() const { return attributes_; }
    const std::optional<std::string>& schema_url() const { return schema_url_; }
    const AttributeValue* find(std::string_view key) const;

  private:
    Attributes attributes_;
    std::optional<std::string> schema_url_;
};

// OTEL_RESOURCE_ATTRIBUTES: "key=value" pairs joined by commas, values percent-encoded. Pairs
// without "=" or with an empty key are skipped.
Attributes parse_resource_attributes(std::string_view text);

// Receives batches on its processor's batch thread, one export at a time.
template <typename Item>
class Exporter {
  public:
    virtual ~Exporter() = default;
    // Exports a batch; `deadline` is when the export's time is up (the SDK's export limit).
    virtual void export_batch(std::vector<Item> batch, Deadline deadline) = 0;
    // Called from another thread when a shutdown has run out of time: ends an export in flight
    // as soon as possible, and every later one at once.
    virtual void abort() {}
};

class SpanExporter : public Exporter<FinishedSpan> {
  public:
    // Called on the batch thread before the first export.
    virtual void set_resource(const Resource& resource) { (void)resource; }
};
using LogExporter = Exporter<LogRecord>;

struct BatchConfig {
    std::size_t max_queue_size = 2048;
    std::chrono::milliseconds scheduled_delay{5000};
    std::size_t max_export_batch_size = 512;
    std::chrono::milliseconds export_timeout{30000};

    static BatchConfig spans() { return {}; }
    static BatchConfig logs() {
        BatchConfig c;
        c.scheduled_delay = std::chrono::milliseconds(1000);
        return c;
    }
};

// A queue and one batch thread in front of an exporter.
template <typename Item>
class BatchProcessor {
  public:
    BatchProcessor(std::shared_ptr<Exporter<Item>> exporter, BatchConfig config,
                   std::string thread_name, std::function<void()> on_thread_start = {});
    ~BatchProcessor();
    BatchProcessor(const BatchProcessor&) = delete;
    BatchProcessor& operator=(const BatchProcessor&) = delete;

    // Queues an item; drops it (false) when the queue is full or the processor is shut down.
    bool submit(Item item);

    // Exports everything queued before the call; waits at most `timeout` (and not at all when
    // called on the batch thread itself). True when the export finished in time.
    bool force_flush(std::chrono::milliseconds timeout);

    // Exports what is queued and stops the thread, waiting at most `timeout`; then an export
    // still in flight is aborted. Later calls, and items submitted after it, do nothing.
    bool shutdown(std::chrono::milliseconds timeout);

    std::uint64_t dropped() const;
    bool on_batch_thread() const { return std::this_thread::get_id() == thread_id_; }

  private:
    void run();
    // Exports batches from the queue until it is empty (`all`) or holds less than a full batch.
    void export_queued(std::unique_lock<std::mutex>& lock, bool all);

    std::shared_ptr<Exporter<Item>> exporter_;
    BatchConfig config_;
    std::function<void()> on_thread_start_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable progress_;
    std::deque<Item> queue_;
    std::uint64_t dropped_ = 0;
    std::uint64_t flush_requested_ = 0;
    std::uint64_t flush_done_ = 0;
    bool stopping_ = false;  // shutdown asked: no new items
    bool aborted_ = false;   // the shutdown ran out of time: export nothing more
    bool exited_ = false;
    bool joined_ = false;
    std::thread thread_;
    std::thread::id thread_id_;
};

// The tracer provider: the resource and a batch span processor. A tracer is a scope handle.
class TracerProvider {
  public:
    TracerProvider(Resource resource, std::shared_ptr<SpanExporter> exporter,
                   BatchConfig config = BatchConfig::spans());

    const Resource& resource() const { return resource_; }
    std::shared_ptr<const InstrumentationScope> tracer(std::string scope_name) const;

    bool on_end(FinishedSpan span) { return processor_.submit(std::move(span)); }
    bool force_flush(std::chrono::milliseconds timeout) { return processor_.force_flush(timeout); }
    bool shutdown(std::chrono::milliseconds timeout) { return processor_.shutdown(timeout); }
    bool on_batch_thread() const { return processor_.on_batch_thread(); }

  private:
    Resource resource_;
    BatchProcessor<FinishedSpan> processor_;
};

class LoggerProvider {
  public:
    LoggerProvider(Resource resource, std::shared_ptr<LogExporter> exporter,
                   BatchConfig config = BatchConfig::logs());

    const Resource& resource() const { return resource_; }

    bool emit(LogRecord record) { return processor_.submit(std::move(record)); }
    bool force_flush(std::chrono::milliseconds timeout) { return processor_.force_flush(timeout); }
    bool shutdown(std::chrono::milliseconds timeout) { return processor_.shutdown(timeout); }
    bool on_batch_thread() const { return processor_.on_batch_thread(); }

  private:
    Resource resource_;
    BatchProcessor<LogRecord> processor_;
};

}  // namespace korvane::telemetry
