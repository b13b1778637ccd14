/*
 * Turns batches of finished spans and log records into Faro payloads and posts them to a
 * collector. Both export_batch methods follow one path: convert the batch, read the current
 * metadata from the shared connection slot, then either park the items in a hold-back queue (no
 * metadata yet) or send the held items followed by the new ones, chunk by chunk, through
 * send_payload. is_retryable decides what happens to a chunk that fails: it goes back into the
 * queue with everything after it, or it is dropped with a debug log. Nothing leaves the process
 * until connect has filled the slot.
 */
#include "korvane/telemetry/exporter.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "korvane/core/bytes.hpp"
#include "korvane/core/json.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::telemetry {

namespace {

// The exporter's own events; the program's telemetry filter never admits this target.
constexpr std::string_view kTarget = log::targets::kTelemetryExporter;

// OpenTelemetry severities come in bands of four, so 9 to 12 are all Info and 13 is the first
// Warning. Error takes 17 and up, which includes the fatal band. A record without a severity
// counts as Info, while an explicit 0 falls into Trace.
FaroLogLevel level_of(std::optional<std::uint8_t> severity) {
    if (!severity) return FaroLogLevel::Info;
    if (*severity <= 4) return FaroLogLevel::Trace;
    if (*severity <= 8) return FaroLogLevel::Debug;
    if (*severity <= 12) return FaroLogLevel::Info;
    if (*severity <= 16) return FaroLogLevel::Warning;
    return FaroLogLevel::Error;
}

// Writes the shortest digits that read back as the same double, without an exponent: 1e21 becomes
// a 1 with 21 zeros, and 1.0 becomes "1". The largest double needs 309 digits and the tiniest ones
// about 330 characters, so 400 are enough. Infinities and NaN are handled first to fix their
// spelling.
std::string double_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buffer, end) : fmt::format("{}", v);
}

// Renders a value with its type name and calls itself for nested values. A list of 1 and "a"
// becomes ListAny([Int(1), String("a")]). The {:?} format quotes and escapes strings, so a comma
// or bracket inside one cannot be taken for structure.
std::string debug_text(const LogValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
                return fmt::format("Int({})", v);
            } else if constexpr (std::is_same_v<T, double>) {
                return fmt::format("Double({})", double_text(v));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return fmt::format("String({:?})", v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return fmt::format("Boolean({})", v);
            } else if constexpr (std::is_same_v<T, LogBytes>) {
                return fmt::format("Bytes([{}])", fmt::join(v, ", "));
            } else if constexpr (std::is_same_v<T, LogList>) {
                std::vector<std::string> parts;
                for (const auto& e : v) parts.push_back(debug_text(e));
                return fmt::format("ListAny([{}])", fmt::join(parts, ", "));
            } else {
                std::vector<std::string> parts;
                for (const auto& [k, e] : v)
                    parts.push_back(fmt::format("{:?}: {}", k, debug_text(e)));
                // Doubled braces are literal ones, so the three in a row are a literal brace
                // around the placeholder: Map({"k": Int(1)}).
                return fmt::format("Map({{{}}})", fmt::join(parts, ", "));
            }
        },
        value.value);
}

bool deadline_passed(Deadline deadline) {
    return Clock::now() >= deadline;
}

// Sends `sequence` in chunks; a retryable failure (or the export's time running out) puts the
// chunk and everything after it back into `queue`, in order. Reports nothing: the SDK never sees
// a failure.
template <typename Item, typename Send>
void send_in_chunks(std::vector<Item> sequence, HoldBackQueue<Item>& queue, Deadline deadline,
                    Send&& send) {
    // `at` moves on only once a chunk was accepted or dropped, so at a retryable failure it still
    // marks the first unsent item. If kChunkSize were 100, 250 items would go out as 100, 100 and
    // 50.
    for (std::size_t at = 0; at < sequence.size();) {
        const std::size_t n = std::min(kChunkSize, sequence.size() - at);
        // The deadline is looked at before each chunk and is not handed to `send`. Running out of
        // time is expressed as a transport error so that it takes the same hold-back path as a
        // real one.
        std::expected<void, FaroError> sent =
            deadline_passed(deadline)
                ? std::unexpected(FaroError::transport("the export's time limit passed"))
                : send(std::span<const Item>(sequence).subspan(at, n));
        if (!sent && is_retryable(sent.error())) {
            KLOG_DEBUG(kTarget,
                       "Failed to send telemetry payload to Faro collector, holding it back",
                       {"error", sent.error().text()});
            // Starting at `at` keeps chunks that were already delivered from being sent twice. The
            // items are moved out, so `sequence` must not be read after this.
            queue.append(
                std::make_move_iterator(sequence.begin() + static_cast<std::ptrdiff_t>(at)),
                std::make_move_iterator(sequence.end()));
            return;
        }
        // A payload refused for good would be refused again, so only its own chunk is lost and the
        // loop goes on with the next one.
        if (!sent) {
            KLOG_DEBUG(kTarget, "Dropped telemetry payload Faro collector cannot take",
                       {"error", sent.error().text()});
        }
        at += n;
    }
}

// The held-back items, oldest first, then the new ones.
template <typename Item>
std::vector<Item> held_then(HoldBackQueue<Item>& queue, std::vector<Item> fresh) {
    // This empties the queue. From here on the returned vector is the sole owner of the held
    // items, and they survive a failed send only because send_in_chunks appends them again.
    std::vector<Item> sequence = queue.take_all();
    sequence.reserve(sequence.size() + fresh.size());
    for (auto& item : fresh) sequence.push_back(std::move(item));
    return sequence;
}

}  // namespace

// ---- Connection slot

void FaroConnection::connect(FaroMeta meta) {
    // The new metadata is built before the lock is taken. After the swap `shared` holds the old
    // metadata, and since the lock is destroyed first, that is released outside it.
    auto shared = std::make_shared<const FaroMeta>(std::move(meta));
    std::unique_lock lock(mutex_);
    meta_.swap(shared);
}

// The returned pointer shares ownership, so an export under way keeps its metadata even if connect
// replaces it meanwhile. The exporters read null as "not connected yet".
std::shared_ptr<const FaroMeta> FaroConnection::current() const {
    std::shared_lock lock(mutex_);
    return meta_;
}

void connect_exporters(FaroConnection& slot, FaroMeta meta) {
    slot.connect(std::move(meta));
}

std::shared_ptr<const FaroMeta> current_connection(const FaroConnection& slot) {
    return slot.current();
}

FaroSdk sdk_info() {
    return {"grafana-faro", "0.1.0", {}};
}

FaroMeta default_meta() {
    FaroMeta meta;
    meta.sdk = sdk_info();
    return meta;
}

// ---- Errors

FaroError FaroError::transport(std::string description, bool building) {
    // `building` marks a failure to put the request together, as opposed to one on the way to the
    // collector; is_retryable depends on the difference.
    FaroError e;
    e.kind = Kind::Transport;
    e.building = building;
    e.description = std::move(description);
    return e;
}

FaroError FaroError::rejected(std::uint16_t status, std::string body) {
    FaroError e;
    e.kind = Kind::Rejected;
    e.status = status;
    e.body = std::move(body);
    return e;
}

std::string FaroError::text() const {
    if (kind == Kind::Transport) return description;
    return fmt::format("Faro collector rejected the payload with {} {}: {}", status,
                       http::standard_reason(status), body);
}

// A request that could not be built would fail the same way next time, so it is not retried. Of
// the HTTP answers, server errors, 408 (timeout) and 429 (too many requests) may pass with time;
// others, such as 400, are final.
bool is_retryable(const FaroError& error) {
    if (error.kind == FaroError::Kind::Transport) return !error.building;
    return (error.status >= 500 && error.status <= 599) || error.status == 408 ||
           error.status == 429;
}

std::string CollectorUrl::redact(std::string text) const {
    auto scrub = [&](std::string_view secret) {
        // An empty search text matches at every position, so it has to be skipped.
        if (secret.empty()) return;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), "[collector]");
            // Steps over the 11 characters of "[collector]", so that the search does not look into
            // its own replacement.
            at += 11;
        }
    };
    // The whole URL goes first. Scrubbing the path before it would break up the full match and
    // leave scheme and host in the text.
    scrub(url_);
    // The path holds the key; the host alone is no secret.
    if (auto scheme = url_.find("://"); scheme != std::string::npos) {
        // The search starts after the three characters of "://". At least one character must
        // follow the slash, because a bare "/" would otherwise replace every slash in the text.
        if (auto path = url_.find('/', scheme + 3);
            path != std::string::npos && path + 1 < url_.size()) {
            scrub(std::string_view(url_).substr(path));
        }
    }
    return text;
}

// ---- Sending

std::expected<void, FaroError> send_payload(const CollectorUrl& url,
                                            const http::BlockingClient& client,
                                            const FaroPayload& payload, std::stop_token stop) {
    if (payload.traces.empty() && payload.logs.empty()) return {};
    auto body = serialize_payload(payload);
    // Passing true marks this as a building failure, so send_in_chunks drops the chunk instead of
    // holding it back.
    if (!body) return std::unexpected(FaroError::transport(body.error().text(), true));
    const std::string session = payload.meta != nullptr ? payload.meta->session.id : std::string();
    const http::Headers headers = {{"x-faro-session-id", session}};
    auto response = client.post_json(url.text(), std::move(*body), headers, std::move(stop));
    if (!response) {
        const http::Error& e = response.error();
        // The detail is appended after the URL-free text and may bring the URL back in, which is
        // why redact runs on the joined string.
        std::string text = e.text_without_url();
        if (!e.detail.empty()) text += ": " + e.detail;
        return std::unexpected(FaroError::transport(url.redact(std::move(text)),
                                                    e.kind == http::Error::Kind::Builder));
    }
    if (response->status >= 200 && response->status <= 299) return {};
    // A body that is not valid UTF-8 is replaced by an empty one, so the error text stays
    // printable.
    std::string text =
        json::is_valid_utf8(response->body) ? std::move(response->body) : std::string();
    return std::unexpected(FaroError::rejected(response->status, std::move(text)));
}

// ---- Log records

std::string any_value_to_text(const LogValue& value) {
    // Top-level scalars are written bare, so the string a stays a. Bytes, lists and maps go
    // through debug_text, where the same string inside a list becomes String("a").
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
                return fmt::format("{}", v);
            } else if constexpr (std::is_same_v<T, double>) {
                return double_text(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else {
                return debug_text(value);
            }
        },
        value.value);
}

FaroLogItem log_record_to_item(const LogRecord& record) {
    FaroLogItem item;
    if (record.body) item.message = any_value_to_text(*record.body);
    // With repeated keys the last value wins. The target is assigned after the attributes, so it
    // replaces an attribute that is also called "target".
    for (const auto& [key, value] : record.attributes) {
        item.context.insert_or_assign(key, any_value_to_text(value));
    }
    if (record.target) item.context.insert_or_assign("target", *record.target);
    if (record.trace)
        item.trace =
            FaroTrace{bytes::hex(record.trace->trace_id), bytes::hex(record.trace->span_id)};
    // The event's own time is preferred, then the time it was observed, then the time of
    // conversion.
    WallTime time = record.timestamp.value_or(
        record.observed_timestamp.value_or(std::chrono::system_clock::now()));
    item.timestamp = UtcTime::from(time);
    item.level = level_of(record.severity_number);
    return item;
}

// ---- Hold-back queue

template <typename Item>
template <typename It>
void HoldBackQueue<Item>::append(It first, It last) {
    // Filling and trimming happen under one lock, so no other thread sees the queue above its
    // limit. The oldest items go first: with a limit of 3, appending d and e to a, b, c leaves c,
    // d, e and adds 2 to dropped_.
    std::lock_guard lock(mutex_);
    for (; first != last; ++first) items_.push_back(*first);
    while (items_.size() > limit_) {
        items_.pop_front();
        ++dropped_;
    }
}

template <typename Item>
std::vector<Item> HoldBackQueue<Item>::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<Item> out(std::make_move_iterator(items_.begin()),
                          std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
}

template <typename Item>
std::size_t HoldBackQueue<Item>::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

template <typename Item>
std::uint64_t HoldBackQueue<Item>::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// The member bodies live here, so each item type needs its own line. `append` is a template of its
// own that these lines do not cover; it is instantiated by the calls further down.
template class HoldBackQueue<otlp::ResourceSpans>;
template class HoldBackQueue<FaroLogItem>;

// ---- Exporters

FaroSpanExporter::FaroSpanExporter(CollectorUrl url,
                                   std::shared_ptr<const http::BlockingClient> client,
                                   std::shared_ptr<FaroConnection> connection)
    : url_(std::move(url)), client_(std::move(client)), connection_(std::move(connection)) {}

// TracerProvider runs this on the batch thread before the first export, so export_batch can read
// resource_ there without a lock.
void FaroSpanExporter::set_resource(const Resource& resource) {
    resource_ = convert_resource(resource);
}

// Spans are grouped before anything is queued, so chunk size and queue limit count ResourceSpans
// records, not single spans. The local `meta` keeps the object alive behind the raw pointer in
// each payload.
void FaroSpanExporter::export_batch(std::vector<FinishedSpan> batch, Deadline deadline) {
    std::vector<otlp::ResourceSpans> records = group_spans(std::move(batch), resource_);
    std::shared_ptr<const FaroMeta> meta = current_connection(*connection_);
    if (!meta) {
        queue_.append(std::make_move_iterator(records.begin()),
                      std::make_move_iterator(records.end()));
        return;
    }
    send_in_chunks(held_then(queue_, std::move(records)), queue_, deadline,
                   [&](std::span<const otlp::ResourceSpans> chunk) {
                       FaroPayload payload{chunk, {}, meta.get()};
                       return send_payload(url_, *client_, payload, stop_.get_token());
                   });
}

FaroLogExporter::FaroLogExporter(CollectorUrl url,
                                 std::shared_ptr<const http::BlockingClient> client,
                                 std::shared_ptr<FaroConnection> connection)
    : url_(std::move(url)), client_(std::move(client)), connection_(std::move(connection)) {}

// Records are converted even while there is no connection. A record without any time therefore
// gets the time of this export, not that of a later send.
void FaroLogExporter::export_batch(std::vector<LogRecord> batch, Deadline deadline) {
    std::vector<FaroLogItem> items;
    items.reserve(batch.size());
    for (const LogRecord& record : batch) items.push_back(log_record_to_item(record));
    std::shared_ptr<const FaroMeta> meta = current_connection(*connection_);
    if (!meta) {
        queue_.append(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return;
    }
    send_in_chunks(held_then(queue_, std::move(items)), queue_, deadline,
                   [&](std::span<const FaroLogItem> chunk) {
                       FaroPayload payload{{}, chunk, meta.get()};
                       return send_payload(url_, *client_, payload, stop_.get_token());
                   });
}

}  // namespace korvane::telemetry
