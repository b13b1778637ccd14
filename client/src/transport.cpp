#include "korvane/client/transport.hpp"

#include <random>

#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"

namespace korvane::client {

namespace {

constexpr std::string_view kTarget = log::targets::kClientTransport;

std::uint8_t random_request_id() {
    static std::mutex mutex;
    static std::minstd_rand rng(std::random_device{}());
    std::lock_guard lock(mutex);
    return std::uint8_t(rng() & 0xFF);
}

void route_response(PendingTable& table, Frame frame) {
    table.route(std::move(frame));
}

// Owns a loop's reader or writer. Releasing one may block (a USB reader waits for its cancelled
// transfers to come back), so when the loop ends the release runs on the runtime's blocking pool,
// never on a worker; the link's Releases keep it for shutdown_transport to await.
template <typename T>
class ReleasedOnPool {
  public:
    ReleasedOnPool(std::unique_ptr<T> item, rt::Runtime& runtime,
                   std::shared_ptr<detail::Releases> releases)
        : item_(std::move(item)), runtime_(&runtime), releases_(std::move(releases)) {}
    ReleasedOnPool(ReleasedOnPool&&) noexcept = default;
    ReleasedOnPool& operator=(ReleasedOnPool&&) = delete;
    ~ReleasedOnPool() {
        if (!item_) return;
        // Off the runtime's workers (a loop frame released with the runtime itself) blocking is
        // allowed, and the runtime may no longer take tasks.
        if (rt::current_runtime() != runtime_) {
            item_.reset();
            return;
        }
        releases_->add(runtime_->spawn_blocking([item = std::move(item_)]() mutable {
            item.reset();
        }));
    }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

  private:
    std::unique_ptr<T> item_;
    rt::Runtime* runtime_;
    std::shared_ptr<detail::Releases> releases_;
};

enum class ReadEnd { Cancelled, Failed };

// Reads and routes until the token is cancelled or a read fails. The token is looked at before
// every read, so a reader that always has bytes ready cannot keep the loop from ending.
rt::Async<ReadEnd> read_frames(TransportReader& reader, PendingTable& table,
                               const rt::CancellationToken& token) {
    FrameBuffer buffer;
    for (;;) {
        while (auto frame = buffer.next()) route_response(table, std::move(*frame));
        if (token.is_cancelled()) co_return ReadEnd::Cancelled;
        auto chunk = co_await reader.read();
        if (!chunk) {
            KLOG_ERROR(kTarget, fmt::format("Transport read error: {}", chunk.error().text()));
            co_return ReadEnd::Failed;
        }
        buffer.append(*chunk);
    }
}

// However the read loop ends (cancelled, failed or aborted), the link is ending: requests still
// waiting end with Closed, and the write loop is told, in case it waits for the next frame.
struct ReadLoopEnding {
    PendingTable& table;
    rt::Sender<OutgoingFrame>& queue;
    ~ReadLoopEnding() {
        table.close();
        (void)queue.try_send(OutgoingFrame());
    }
};

// One wait for the whole life of the loop: the token being cancelled, or the reading ending.
rt::Async<void> read_loop(ReleasedOnPool<TransportReader> reader,
                          std::shared_ptr<PendingTable> table, rt::CancellationToken token,
                          rt::Sender<OutgoingFrame> queue) {
    ReadLoopEnding ending{*table, queue};
    auto cancelled = token.cancelled();
    auto frames = read_frames(*reader, *table, token);
    auto end = co_await rt::first_of(std::move(cancelled), std::move(frames));
    if (end.index() == 1 && std::get<1>(end) == ReadEnd::Failed) {
        token.cancel();
        co_return;
    }
    KLOG_INFO(kTarget, "Read loop shutting down (cancelled)");
}

// The token is looked at before each wait for the next frame; while the loop waits, the read
// loop's ending marker (or an abort) wakes it. A write in progress is finished first.
rt::Async<void> write_loop(ReleasedOnPool<TransportWriter> writer,
                           rt::Receiver<OutgoingFrame> queue, rt::CancellationToken token,
                           std::shared_ptr<PendingTable> table) {
    for (;;) {
        if (token.is_cancelled()) {
            KLOG_INFO(kTarget, "Write loop shutting down (cancelled)");
            co_return;
        }
        auto item = co_await queue.recv();
        if (!item) {
            KLOG_INFO(kTarget, "Write loop shutting down (channel closed)");
            co_return;
        }
        if (item->bytes.empty() && !item->ack) continue;  // the read loop ended: see the token
        auto written = co_await writer->write(std::move(item->bytes));
        if (!written) {
            KLOG_ERROR(kTarget, fmt::format("Transport write error: {}", written.error().text()));
            token.cancel();
            table->close();
            co_return;
        }
        if (item->ack) item->ack->send(true);
    }
}

}  // namespace

// ---- Releases

namespace detail {

void Releases::add(rt::Task<void> release) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(release));
}

std::vector<rt::Task<void>> Releases::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(tasks_, {});
}

}  // namespace detail

// ---- PendingTable

std::uint64_t PendingTable::insert(std::uint8_t request_id, rt::Sender<Frame> sender) {
    rt::Sender<Frame> replaced;  // released after the lock
    std::lock_guard lock(mutex_);
    if (closed_) {
        replaced = std::move(sender);
        return 0;
    }
    auto& entry = entries_[request_id];
    replaced = std::exchange(entry.sender, std::move(sender));
    entry.serial = ++last_serial_;
    return entry.serial;
}

void PendingTable::remove(std::uint8_t request_id, std::uint64_t serial) {
    rt::Sender<Frame> removed;
    std::lock_guard lock(mutex_);
    auto& entry = entries_[request_id];
    if (entry.serial != serial) return;  // a newer request holds this id now
    removed = std::move(entry.sender);
    entry = Entry{};
}

void PendingTable::close() {
    std::array<Entry, 256> closing;
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing.swap(entries_);
}

void PendingTable::route(Frame frame) {
    std::uint8_t id = frame.header.request_id;
    std::lock_guard lock(mutex_);
    auto& entry = entries_[id];
    if (!entry.sender) {
        KLOG_WARN(kTarget, "No pending request for response, discarding", {"request_id", id});
        return;
    }
    if (!entry.sender.send_now(std::move(frame))) {
        KLOG_WARN(kTarget, "Response for cancelled request, discarding", {"request_id", id});
    }
}

bool PendingTable::contains(std::uint8_t request_id) const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(entries_[request_id].sender);
}

std::size_t PendingTable::size() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : entries_) n += entry.sender ? 1 : 0;
    return n;
}

// ---- Transport

Transport& Transport::operator=(Transport&& other) noexcept {
    if (this != &other) {
        release();
        response_timeout = other.response_timeout;
        pending_requests = std::move(other.pending_requests);
        outgoing = std::move(other.outgoing);
        cancellation = std::move(other.cancellation);
        read_task = std::exchange(other.read_task, std::nullopt);
        write_task = std::exchange(other.write_task, std::nullopt);
        releases = std::move(other.releases);
        request_layouts = std::move(other.request_layouts);
        next_request_id = other.next_request_id;
    }
    return *this;
}

Transport::~Transport() {
    release();
}

void Transport::release() {
    if (!valid()) return;
    KLOG_DEBUG(kTarget, "Dropping transport");
    cancellation.cancel();
    pending_requests->close();
    if (read_task) read_task->abort();
    if (write_task) write_task->abort();
    read_task.reset();
    write_task.reset();
    releases.reset();
    pending_requests.reset();
}

Transport start_transport(rt::Runtime& runtime, std::unique_ptr<TransportReader> reader,
                          std::unique_ptr<TransportWriter> writer) {
    Transport t;
    t.pending_requests = std::make_shared<PendingTable>();
    auto [tx, rx] = rt::bounded_channel<OutgoingFrame>(kOutgoingQueueSize);
    t.outgoing = std::move(tx);
    t.next_request_id = random_request_id();
    t.releases = std::make_shared<detail::Releases>();
    ReleasedOnPool<TransportReader> owned_reader(std::move(reader), runtime, t.releases);
    ReleasedOnPool<TransportWriter> owned_writer(std::move(writer), runtime, t.releases);
    t.read_task = runtime.spawn(
        read_loop(std::move(owned_reader), t.pending_requests, t.cancellation, t.outgoing));
    t.write_task = runtime.spawn(
        write_loop(std::move(owned_writer), std::move(rx), t.cancellation, t.pending_requests));
    return t;
}

rt::Async<void> shutdown_transport(Transport& transport) {
    KLOG_DEBUG(kTarget, "Shutting down transport");
    if (!transport.valid()) co_return;
    transport.cancellation.cancel();
    transport.pending_requests->close();
    if (auto task = std::exchange(transport.read_task, std::nullopt)) {
        task->abort();
        co_await task->async_join();
    }
    if (auto task = std::exchange(transport.write_task, std::nullopt)) {
        task->abort();
        co_await task->async_join();
    }
    // The loops have ended and handed their reader and writer to the blocking pool.
    for (auto& release : transport.releases->take()) co_await release.async_join();
}

rt::Async<void> flush_transport(Transport& transport) {
    if (!transport.valid()) co_return;
    auto [ack, acked] = rt::oneshot<bool>();
    OutgoingFrame marker;
    marker.ack = std::move(ack);
    if (!co_await transport.outgoing.send(std::move(marker))) co_return;
    if (transport.response_timeout) {
        auto wait = acked.recv();
        (void)co_await rt::with_timeout(*transport.response_timeout, std::move(wait));
    } else {
        (void)co_await acked.recv();
    }
}

}  // namespace korvane::client
