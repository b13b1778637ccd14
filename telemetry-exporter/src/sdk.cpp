/*
 * Queues finished spans and log records and hands them in batches to an exporter on a background
 * thread, and describes the resource and scopes they belong to. Each provider owns a
 * BatchProcessor whose submit only queues, while run does the exporting when a batch is full, the
 * timer fires, or a flush or shutdown is requested. mutex_ guards the queue, the flags and the
 * flush counters, and it is released around calls into the exporter so that submitters are not
 * held up.
 */
#include "korvane/telemetry/sdk.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace korvane::telemetry {

bool is_zero(const SpanId& id) {
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// ---- Scopes

namespace {

// The result points into `attributes`, which must outlive it unchanged. The stable sort keeps
// attributes with equal keys in their given order.
std::vector<const Attribute*> sorted_by_key(const Attributes& attributes) {
    std::vector<const Attribute*> out;
    out.reserve(attributes.size());
    for (const auto& a : attributes) out.push_back(&a);
    std::stable_sort(out.begin(), out.end(),
                     [](const Attribute* x, const Attribute* y) { return x->key < y->key; });
    return out;
}

void hash_combine(std::size_t& seed, std::size_t value) {
    // Mixing depends on the order of the calls, so attributes have to be sorted before they are
    // hashed.
    seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

std::size_t optional_hash(const std::optional<std::string>& text) {
    // Absent text hashes to 0, while an empty string still goes through the arithmetic, so the two
    // normally differ.
    return text ? std::hash<std::string>{}(*text) * 31 + 1 : 0;
}

std::size_t value_hash(const AttributeValue& value) {
    // Starting from the variant's index separates values of different types that may hash alike,
    // such as true and the integer 1.
    std::size_t seed = value.index();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::vector<bool>> ||
                          std::is_same_v<T, std::vector<std::int64_t>> ||
                          std::is_same_v<T, std::vector<double>> ||
                          std::is_same_v<T, std::vector<std::string>>) {
                for (const auto& e : v) hash_combine(seed, std::hash<typename T::value_type>{}(e));
            } else {
                hash_combine(seed, std::hash<T>{}(v));
            }
        },
        value);
    return seed;
}

}  // namespace

bool same_scope(const InstrumentationScope& a, const InstrumentationScope& b) {
    if (a.name != b.name || a.version != b.version || a.schema_url != b.schema_url ||
        a.attributes.size() != b.attributes.size()) {
        return false;
    }
    // Attribute order does not matter for equality. The sizes were compared above, so both vectors
    // can be walked with one index.
    auto x = sorted_by_key(a.attributes);
    auto y = sorted_by_key(b.attributes);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(*x[i] == *y[i])) return false;
    }
    return true;
}

// Must agree with same_scope: scopes that are equal there need equal hashes here, so both use the
// same fields and the same sorting. A field added to one belongs in the other too.
std::size_t scope_hash(const InstrumentationScope& scope) {
    std::size_t seed = std::hash<std::string>{}(scope.name);
    hash_combine(seed, optional_hash(scope.version));
    hash_combine(seed, optional_hash(scope.schema_url));
    for (const Attribute* a : sorted_by_key(scope.attributes)) {
        hash_combine(seed, std::hash<std::string>{}(a->key));
        hash_combine(seed, value_hash(a->value));
    }
    return seed;
}

// ---- Resource

Resource::Resource(Attributes attributes, std::optional<std::string> schema_url)
    : schema_url_(std::move(schema_url)) {
    // Going through `set` removes duplicate keys: the last value wins but stays at the place of
    // the first.
    for (auto& a : attributes) set(std::move(a.key), std::move(a.value));
}

void Resource::set(std::string key, AttributeValue value) {
    for (auto& a : attributes_) {
        if (a.key == key) {
            a.value = std::move(value);
            return;
        }
    }
    attributes_.push_back({std::move(key), std::move(value)});
}

// The pointer refers into attributes_ and may dangle after a later `set`, which can make the
// vector grow.
const AttributeValue* Resource::find(std::string_view key) const {
    for (const auto& a : attributes_) {
        if (a.key == key) return &a.value;
    }
    return nullptr;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX and copies anything malformed unchanged: a%2Cb becomes a,b, while %zz and a trailing
// %4 stay as they are.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]);
            int lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

// Commas split the text before decoding, so a value can contain one as %2C. Entries without "=" or
// with an empty key are skipped, and keys are not decoded. For example, "a = 1 ,b,=2,c=x%2Cy"
// yields a as "1" and c as "x,y".
Attributes parse_resource_attributes(std::string_view text) {
    Attributes out;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view pair = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(pair.substr(0, eq));
        if (key.empty()) continue;
        out.push_back({std::string(key), percent_decode(trim(pair.substr(eq + 1)))});
    }
    return out;
}

// Later calls to `set` override earlier ones, and that order is the precedence: a non-empty
// service_name beats the attribute text, which beats the built-in values, including the
// telemetry.sdk ones.
Resource Resource::default_resource(std::string_view sdk_version, std::string_view attributes,
                                    std::string_view service_name) {
    Resource r;
    r.set("telemetry.sdk.name", std::string("korvane-telemetry"));
    r.set("telemetry.sdk.language", std::string("cpp"));
    r.set("telemetry.sdk.version", std::string(sdk_version));
    r.set("service.name", std::string("unknown_service"));
    for (auto& a : parse_resource_attributes(attributes))
        r.set(std::move(a.key), std::move(a.value));
    if (!service_name.empty()) r.set("service.name", std::string(service_name));
    return r;
}

// ---- Batch processor

template <typename Item>
BatchProcessor<Item>::BatchProcessor(std::shared_ptr<Exporter<Item>> exporter, BatchConfig config,
                                     std::string thread_name, std::function<void()> on_thread_start)
    : exporter_(std::move(exporter)),
      config_(config),
      on_thread_start_(std::move(on_thread_start)) {
    // The thread waits for the lock until its id is known, so that `on_batch_thread` is right
    // from its first instruction on.
    std::lock_guard lock(mutex_);
    thread_ = std::thread([this, name = std::move(thread_name)] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        run();
    });
    thread_id_ = thread_.get_id();
}

template <typename Item>
BatchProcessor<Item>::~BatchProcessor() {
    shutdown(config_.export_timeout);
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.detach();  // only when released from its own thread
}

template <typename Item>
bool BatchProcessor<Item>::submit(Item item) {
    std::unique_lock lock(mutex_);
    // A full queue refuses the new item instead of making the caller wait; dropped_ counts the
    // refusals.
    if (stopping_ || queue_.size() >= config_.max_queue_size) {
        ++dropped_;
        return false;
    }
    queue_.push_back(std::move(item));
    // Equality makes the wake-up happen once, as the queue reaches the batch size, not for every
    // item beyond it. Items are added one at a time, so the value cannot be jumped over.
    bool full_batch = queue_.size() == config_.max_export_batch_size;
    lock.unlock();
    if (full_batch) wake_.notify_one();
    return true;
}

template <typename Item>
std::uint64_t BatchProcessor<Item>::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

template <typename Item>
bool BatchProcessor<Item>::force_flush(std::chrono::milliseconds timeout) {
    if (on_batch_thread()) return false;  // it cannot wait for itself
    std::unique_lock lock(mutex_);
    if (exited_) return true;
    // Tickets let one pass serve several callers: if requests 4 and 5 arrive before the thread
    // wakes, it finishes both by setting flush_done_ to 5. After a timeout the request stays
    // pending.
    const std::uint64_t ticket = ++flush_requested_;
    wake_.notify_one();
    return progress_.wait_for(lock, timeout, [&] { return flush_done_ >= ticket || exited_; });
}

template <typename Item>
bool BatchProcessor<Item>::shutdown(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Only the first call does the work; later ones return false at once without waiting.
    if (stopping_) return false;
    stopping_ = true;
    wake_.notify_one();
    if (on_batch_thread()) return false;
    bool in_time = progress_.wait_for(lock, timeout, [&] { return exited_; });
    if (!in_time) {
        // The flag keeps export_queued from starting another batch, and abort is called for the
        // one in progress. The lock is given up for both abort and join, since the thread needs it
        // to finish. The join has no time limit, so it relies on export_batch returning.
        aborted_ = true;
        lock.unlock();
        exporter_->abort();
        lock.lock();
    }
    if (!joined_) {
        joined_ = true;
        lock.unlock();
        thread_.join();
    }
    return in_time;
}

// Without `all`, only full batches leave: with a batch size of 512 and 1100 items queued, two go
// out and 76 stay. With `all`, a third batch takes those 76. The lock is released during each
// export, so the conditions are checked again every round and items submitted meanwhile can be
// included.
template <typename Item>
void BatchProcessor<Item>::export_queued(std::unique_lock<std::mutex>& lock, bool all) {
    while (!aborted_ && !queue_.empty() &&
           (all || queue_.size() >= config_.max_export_batch_size)) {
        std::size_t n = std::min(queue_.size(), config_.max_export_batch_size);
        std::vector<Item> batch;
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        // Each batch gets a fresh time limit, so draining a long queue can take several times
        // export_timeout.
        exporter_->export_batch(std::move(batch), Clock::now() + config_.export_timeout);
        lock.lock();
    }
}

template <typename Item>
void BatchProcessor<Item>::run() {
    std::unique_lock lock(mutex_);
    // The hook runs unlocked and before the first export. TracerProvider uses it to give the
    // exporter its resource on this thread.
    if (on_thread_start_) {
        lock.unlock();
        on_thread_start_();
        lock.lock();
    }
    Deadline next = Clock::now() + config_.scheduled_delay;
    while (true) {
        // The condition is checked before sleeping, so a notification sent while the thread was
        // exporting is not lost.
        wake_.wait_until(lock, next, [&] {
            return stopping_ || flush_requested_ > flush_done_ ||
                   queue_.size() >= config_.max_export_batch_size;
        });
        // The ticket is read before exporting. A flush requested during the export gets a higher
        // one and therefore a pass of its own, because its items may have come too late for this
        // one.
        const std::uint64_t flush_ticket = flush_requested_;
        const bool timer = Clock::now() >= next;
        const bool all = stopping_ || flush_ticket > flush_done_ || timer;
        export_queued(lock, all);
        // Only a pass caused by the timer starts a new period; passes for full batches or flushes
        // leave the schedule alone.
        if (timer) next = Clock::now() + config_.scheduled_delay;
        if (flush_ticket > flush_done_) {
            flush_done_ = flush_ticket;
            progress_.notify_all();
        }
        if (stopping_) break;
    }
    queue_.clear();
    // Releases callers waiting in force_flush and shutdown, and lets later flushes return at once.
    exited_ = true;
    progress_.notify_all();
}

// The template bodies are defined here, so another item type needs its own line.
template class BatchProcessor<FinishedSpan>;
template class BatchProcessor<LogRecord>;

// ---- Providers

TracerProvider::TracerProvider(Resource resource, std::shared_ptr<SpanExporter> exporter,
                               BatchConfig config)
    : resource_(std::move(resource)),
      processor_(exporter, config, "korvane-spans",
                 [this, exporter] { exporter->set_resource(resource_); }) {}

// Each call creates a new scope object, so two tracers with one name differ by pointer and are
// recognised as equal only through same_scope.
std::shared_ptr<const InstrumentationScope> TracerProvider::tracer(std::string scope_name) const {
    auto scope = std::make_shared<InstrumentationScope>();
    scope->name = std::move(scope_name);
    return scope;
}

// Unlike TracerProvider, this passes no start hook, so the log exporter is not given the resource.
LoggerProvider::LoggerProvider(Resource resource, std::shared_ptr<LogExporter> exporter,
                               BatchConfig config)
    : resource_(std::move(resource)), processor_(std::move(exporter), config, "korvane-logs") {}

}  // namespace korvane::telemetry
