// The connection to the simulated bus: a reader thread that hands answers and events out, and a
// writer thread that sends queued requests, so that no caller ever blocks on the socket.

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "korvane/core/line_buffer.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/hw/simbus.hpp"
#include "simbus_socket.hpp"

namespace korvane::simbus {

namespace {
// Requests and subscriptions share one socket, opened by whichever comes first. A request stores
// its callback under a fresh id and queues one line of JSON; the writer thread sends it, and the
// reader thread matches the id in the answer to the stored callback. A message without an id that
// names an event goes to the subscribers instead. One mutex guards the map, the queue, the
// subscriber list and the failure, and callbacks run with it released. The first failure is final:
// it answers what still waits, and later requests get it at once.
constexpr std::string_view kTarget = log::targets::kHwSimbus;

// The name of the connection's two threads, as tools show them.
constexpr const char* kThreadName = "korvane-simbus";
}  // namespace

namespace detail {

// Owned by the client and by both threads, while subscriptions hold it weakly. The socket is
// closed only in the destructor, when neither loop can still be using the handle; until then it is
// merely shut down.
struct ClientState : std::enable_shared_from_this<ClientState> {
    explicit ClientState(std::string p) : path(std::move(p)) {}
    ~ClientState() {
        if (fd) detail::close_socket(*fd);
    }

    const std::string path;

    std::mutex mutex;
    std::condition_variable writer_cv;
    // Set by the first try to connect, whether or not it works, and by stop(), so there is at most
    // one connection in the life of this state.
    bool attempted = false;
    bool stopping = false;
    // Written once, by ensure_connected() or fail(), and never cleared; that is why fail() may
    // read it after letting go of the lock.
    std::optional<Error> failure;
    std::optional<detail::SocketHandle> fd;
    std::uint64_t next_id = 0;
    // An entry leaves either through dispatch() or through fail(), both under the mutex, so a
    // callback runs at most once.
    std::map<std::uint64_t, Client::Callback> pending;
    std::deque<std::string> outgoing;

    struct Subscriber {
        std::uint64_t id;
        std::shared_ptr<Client::Handlers> handlers;
    };
    std::vector<Subscriber> subscribers;
    std::uint64_t next_subscriber = 0;

    // Set and taken under `mutex`: the process's own client is stopped from an exit handler,
    // which may run while another thread makes the first connection.
    std::thread reader;
    std::thread writer;

    // Connects on first use; called with `mutex` held. Returns the failure when there is (or
    // has been) no connection.
    std::optional<Error> ensure_connected() {
        if (attempted) return failure;
        attempted = true;
        auto connected = detail::connect_socket(path);
        if (!connected) {
            failure = Error{std::move(connected.error())};
            return failure;
        }
        fd = *connected;
        // The writer waits for this lock before it looks at anything; the reader only reads.
        auto self = shared_from_this();
        // Each thread holds a reference to the state, so it must be owned by a shared_ptr, as the
        // Client constructor arranges.
        reader = std::thread([self] { self->reader_loop(); });
        writer = std::thread([self] { self->writer_loop(); });
        ::pthread_setname_np(reader.native_handle(), kThreadName);
        ::pthread_setname_np(writer.native_handle(), kThreadName);
        return failure;
    }

    // Ends the connection for good: every waiting request gets `why`, every subscriber its
    // closing call.
    void fail(Error why) {
        std::map<std::uint64_t, Client::Callback> waiting;
        std::vector<Subscriber> subs;
        {
            std::lock_guard lock(mutex);
            // The shutdown below wakes the reader, which then comes here with its own reason; the
            // first one is kept. That second call finds the swapped containers empty and so calls
            // nobody twice.
            if (!failure) failure = std::move(why);
            waiting.swap(pending);
            subs.swap(subscribers);
            outgoing.clear();
            if (fd) detail::shut_down(*fd);
        }
        writer_cv.notify_all();
        // The mutex is free here because a callback may make a new request, which locks it.
        for (auto& [id, done] : waiting) done(std::unexpected(*failure));
        for (auto& s : subs) {
            if (s.handlers->closed) s.handlers->closed();
        }
    }

    void reader_loop() {
        // Lives outside the loop because a line may be spread over several reads, and one read may
        // bring several lines.
        LineBuffer lines;
        char chunk[16384];
        for (;;) {
            detail::Transfer got = detail::receive_some(*fd, chunk, sizeof chunk);
            if (got.closed) {
                fail(Error{"the connection was closed"});
                return;
            }
            if (!got.error.empty()) {
                fail(Error{fmt::format("the connection broke: {}", got.error)});
                return;
            }
            std::size_t n = got.bytes;
            lines.append(std::string_view(chunk, n));
            while (auto line = lines.next()) dispatch(*line);
        }
    }

    void writer_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            writer_cv.wait(lock, [&] { return stopping || failure || !outgoing.empty(); });
            if (stopping || failure) return;
            std::string line = std::move(outgoing.front());
            outgoing.pop_front();
            // Sending can block, so it happens without the lock; callers go on queueing meanwhile.
            lock.unlock();
            std::size_t done = 0;
            std::string err;
            // One send may take only part of the line: of 100 bytes with 60 taken, the next round
            // starts at byte 60 and offers 40.
            while (done < line.size() && err.empty()) {
                detail::Transfer sent = detail::send_some(*fd, line.data() + done, line.size() - done);
                err = std::move(sent.error);
                done += sent.bytes;
            }
            if (!err.empty()) {
                // The lock is not held at this point, as fail() takes it itself.
                fail(Error{fmt::format("the connection broke: {}", err)});
                return;
            }
            lock.lock();
        }
    }

    void dispatch(std::string_view line) {
        if (line.empty()) return;
        auto parsed = json::parse(line);
        if (!parsed || parsed->type() != json::Type::Object) {
            KLOG_WARN(kTarget, "Ignoring a message that is not a JSON object",
                      {"error", parsed ? std::string("not an object") : parsed.error().text()});
            return;
        }
        json::Value message = std::move(*parsed);
        if (const json::Value* id = message.find("id")) {
            auto n = id->as_u64();
            if (!n) return;
            Client::Callback done;
            {
                std::lock_guard lock(mutex);
                auto it = pending.find(*n);
                // An id with no entry is dropped quietly, for instance when fail() has already
                // answered that request.
                if (it == pending.end()) return;
                done = std::move(it->second);
                pending.erase(it);
            }
            const json::Value* ok = message.find("ok");
            // Only `ok` being true counts as success; a missing or false one ends as an error,
            // with the message's own text if it has one.
            if (ok && ok->as_bool() == true) {
                done(Answer(std::move(message)));
                return;
            }
            std::string why = "the request failed";
            if (const json::Value* e = message.find("error")) {
                if (auto text = e->as_string()) why = std::string(*text);
            }
            done(std::unexpected(Error{std::move(why)}));
            return;
        }
        const json::Value* event = message.find("event");
        if (!event || !event->as_string()) return;
        std::vector<std::shared_ptr<Client::Handlers>> handlers;
        {
            std::lock_guard lock(mutex);
            // The handlers are copied so that one of them may drop its subscription during the
            // call, which needs the mutex. A handler in this copy can therefore still get the
            // event just after its subscription ended.
            for (auto& s : subscribers) handlers.push_back(s.handlers);
        }
        for (auto& h : handlers) {
            if (h->event) h->event(*event->as_string(), message);
        }
    }

    // `done` runs on the calling thread when there is no connection. Otherwise it runs later, on
    // whichever thread handles the answer or ends the connection, so it should not block.
    void request(std::string_view op, const Params& params, Client::Callback done) {
        std::unique_lock lock(mutex);
        if (auto why = ensure_connected()) {
            lock.unlock();
            done(std::unexpected(*why));
            return;
        }
        std::uint64_t id = ++next_id;
        // A first request `ping` without parameters becomes `{"op":"ping","id":1}` and a newline,
        // which ends the message.
        std::string line = "{\"op\":" + quote(op) + ",\"id\":" + std::to_string(id);
        if (!params.members().empty()) {
            line += ',';
            line += params.members();
        }
        line += "}\n";
        // Stored before the lock is released, so the callback is in place before the writer can
        // send the line and an answer can arrive.
        pending.emplace(id, std::move(done));
        outgoing.push_back(std::move(line));
        lock.unlock();
        writer_cv.notify_one();
    }

    // Ends the connection and joins both threads. Nothing connects afterwards: a later request
    // fails at once.
    void stop() {
        // The threads are moved out under the lock and joined without it: both may need the mutex
        // to finish, and a second stop() finds nothing to join.
        std::thread threads[2];
        {
            std::lock_guard lock(mutex);
            stopping = true;
            attempted = true;
            if (fd) detail::shut_down(*fd);
            threads[0] = std::move(reader);
            threads[1] = std::move(writer);
        }
        writer_cv.notify_all();
        for (std::thread& t : threads) {
            if (!t.joinable()) continue;
            // A callback run by the reader may release the last client; that thread then ends
            // on its own and keeps this state alive until it does.
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else {
                t.join();
            }
        }
        // Sets the failure if no connection was ever made, and answers requests queued after the
        // threads were told to end.
        fail(Error{"the client was closed"});
    }
};

}  // namespace detail

Client::Client(std::string socket_path)
    : state_(std::make_shared<detail::ClientState>(std::move(socket_path))) {}

Client::~Client() {
    state_->stop();
}

const std::string& Client::socket_path() const {
    return state_->path;
}

void Client::request(std::string_view op, const Params& params, Callback done) {
    state_->request(op, params, std::move(done));
}

void Client::send(std::string_view op, const Params& params) {
    state_->request(op, params, [](Answer) {});
}

// The operation and parameters are taken by value, as the coroutine may outlive the caller's own.
rt::Async<Answer> Client::call(std::string op, Params params) {
    auto [tx, rx] = rt::oneshot<Answer>();
    Callback done = [tx = std::move(tx)](Answer answer) mutable { tx.send(std::move(answer)); };
    state_->request(op, params, std::move(done));
    std::optional<Answer> answer = co_await rx.recv();
    if (!answer) co_return std::unexpected(Error{"the request was dropped"});
    co_return std::move(*answer);
}

Answer Client::call_blocking(std::string_view op, const Params& params,
                             std::chrono::milliseconds limit) {
    // Shared with the callback, which may still come after the wait has given up.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    state_->request(op, params,
                    [promise](Answer answer) { promise->set_value(std::move(answer)); });
    // Giving up does not withdraw the request, whose entry stays until an answer or a failure.
    // Called from a callback on the reader thread, this would wait out the whole limit, since that
    // thread delivers the answer.
    if (future.wait_for(limit) != std::future_status::ready) {
        return std::unexpected(
            Error{fmt::format("no answer to {} within {} ms", op, limit.count())});
    }
    return future.get();
}

Client::Subscription Client::subscribe(Handlers handlers) {
    auto shared = std::make_shared<Handlers>(std::move(handlers));
    std::unique_lock lock(state_->mutex);
    if (state_->ensure_connected()) {
        lock.unlock();
        if (shared->closed) shared->closed();
        return {};
    }
    // Ids start at 1, which leaves 0 to mean an empty subscription.
    std::uint64_t id = ++state_->next_subscriber;
    state_->subscribers.push_back({id, std::move(shared)});
    return Subscription(state_, id);
}

std::optional<Error> Client::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

Client::Subscription& Client::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The old subscription is removed first; the source then gets id 0, so its destructor
        // removes nothing.
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

Client::Subscription::~Subscription() {
    reset();
}

void Client::Subscription::reset() {
    auto state = state_.lock();
    state_.reset();
    if (!state || id_ == 0) return;
    // Declared after `state`, so the mutex is unlocked before what may be the last reference to it
    // goes.
    std::lock_guard lock(state->mutex);
    std::erase_if(state->subscribers, [&](const auto& s) { return s.id == id_; });
    id_ = 0;
}

}  // namespace korvane::simbus
