// The shared asynchronous client: one curl multi handle driven by a thread of its own. Tasks
// start transfers and wait on them; the thread hands each response head and body chunk over
// under the transfer's lock and wakes the waiting task. A consumer that falls behind pauses its
// transfer, so a fast server never makes the buffered chunks grow without bound.

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "http_internal.hpp"

namespace korvane::http {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// Buffered body bytes above which a transfer is paused, and below which it is resumed.
constexpr std::size_t kHighWater = 1024 * 1024;
// The gap between the two marks stops a transfer from flipping between paused and running at every
// chunk: once paused at 1048576 bytes or more, it stays paused until the consumer has drained it
// to 262144 or fewer.
constexpr std::size_t kLowWater = 256 * 1024;
// Redirects followed for one request before it fails.
constexpr int kMaxRedirects = 10;
// Bytes curl reads from a connection at a time.
constexpr long kReceiveBuffer = 256 * 1024;

}  // namespace

struct Transfer {
    // release_easy nulls `easy` after freeing it, so this cannot free a handle twice; it covers a
    // transfer dropped before the engine took it.
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
    }

    // Set up before the transfer starts, then touched only by the engine thread.
    CURL* easy = nullptr;
    std::string url;  // the URL being requested now (changes with each redirect)
    char message[CURL_ERROR_SIZE] = {};
    int redirects = 0;
    std::optional<std::string> redirect_to;  // the head was a redirect that will be followed
    std::optional<Error> failure;            // decided by a callback, reported at the end
    std::uint16_t pending_status = 0;
    std::string pending_reason;
    Headers pending_headers;
    Clock::time_point last_activity;
    bool request_sent = false;
    std::uint64_t moved = 0;  // head and body bytes received, redirects included
    LowSpeedWatch low_speed;

    // Shared with the consumer, under `mutex`. The head fields are written once, before
    // `head_ready` is set, and only read after that.
    std::mutex mutex;
    bool head_ready = false;
    std::uint16_t status = 0;
    std::string reason;
    Headers headers;
    std::string final_url;
    std::optional<std::uint64_t> length;
    std::deque<Bytes> chunks;
    // Sum of the sizes of `chunks`; it must change together with the deque, since pausing and
    // resuming are decided on it.
    std::size_t buffered = 0;
    bool paused = false;
    // Set by the consumer when it posts a Resume and cleared when the engine handles it, so
    // draining several chunks below the low mark does not post a command for each.
    bool resume_requested = false;
    // Once true, no more chunks arrive and the easy handle is gone; finish() stores `error` under
    // the same lock, so a reader sees both or neither.
    bool finished = false;
    std::optional<Error> error;
    rt::detail::WaiterList<std::error_code> waiters;

    // Wakes the consumer; releases the lock while doing so.
    void wake(std::unique_lock<std::mutex>& lock) {
        // The waiters are detached under the lock and completed after it is dropped, so that
        // completing them does not run with the mutex held.
        auto all = waiters.take_all();
        lock.unlock();
        for (auto& w : all) w.complete(std::error_code{});
    }
};

// curl does not allow a multi handle to be used from two threads at once, so callers reach it
// through a command queue: post() adds a command and wakes the loop, and run() applies it on the
// engine thread.
class Engine {
  public:
    Engine(ClientOptions options, Tls tls, CURLM* multi)
        : options_(std::move(options)), tls_(std::move(tls)), multi_(multi) {
        thread_ = std::thread([this] { run(); });
    }

    ~Engine() {
        {
            // The order matters: the flag is set before the wake-up so the loop finds it, the join
            // lets run() free the remaining easy handles, and the multi handle goes last, once
            // nothing is attached to it.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        curl_multi_cleanup(multi_);
    }

    const ClientOptions& options() const { return options_; }

    std::expected<std::shared_ptr<Transfer>, Error> start(const std::string& url) {
        // The options are set here on the caller's thread, which is allowed because the handle is
        // not in the multi handle yet. From post() on, it belongs to the engine thread.
        auto t = std::make_shared<Transfer>();
        t->url = url;
        t->easy = curl_easy_init();
        if (t->easy == nullptr) {
            Error e;
            e.kind = Error::Kind::Builder;
            e.url = url;
            e.detail = "cannot create a transfer";
            return std::unexpected(std::move(e));
        }
        t->low_speed = LowSpeedWatch(options_.low_speed);
        CURL* easy = t->easy;
        apply_common_options(easy, tls_, options_.connect_timeout);
        // Must follow apply_common_options, which allows both http and https; set earlier, this
        // narrower list would be overwritten.
        if (options_.https_only) curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        // Without this, a proxy's reply to CONNECT would reach on_header, and its 200 would be
        // published as the head of the response.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->message);
        // The raw pointers handed to curl stay valid because the command queue and then active_
        // hold a share of the transfer until its handle is released.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
        post(Command::Start, t);
        return t;
    }

    void cancel(std::shared_ptr<Transfer> t) { post(Command::Cancel, std::move(t)); }
    void resume(std::shared_ptr<Transfer> t) { post(Command::Resume, std::move(t)); }

  private:
    enum class Command { Start, Cancel, Resume };

    void post(Command command, std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            commands_.emplace_back(command, std::move(t));
        }
        // A wake-up sent while the loop is not polling makes its next poll return at once, so a
        // command queued just after the swap in run() is not left until the poll times out.
        curl_multi_wakeup(multi_);
    }

    void run() {
        pthread_setname_np(pthread_self(), "korvane-http");
        for (;;) {
            std::deque<std::pair<Command, std::shared_ptr<Transfer>>> commands;
            bool stopping;
            {
                std::lock_guard lock(mutex_);
                commands.swap(commands_);
                stopping = stopping_;
            }
            for (auto& [command, t] : commands) apply(command, t);
            if (stopping) break;

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                void* priv = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
                // done() may remove the handle, which invalidates `msg`; the result is passed by
                // value and the message is not read again.
                done(static_cast<Transfer*>(priv), msg->data.result);
            }
            // The wait is between 1 and 1000 ms, so the limits are looked at about once a second
            // even when no socket is active and no command comes.
            const auto wait = check_limits();
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
        // Nobody waits any more (each response keeps the engine alive), so just let go.
        while (!active_.empty()) {
            std::shared_ptr<Transfer> t = active_.begin()->second;
            release_easy(*t);
            std::lock_guard lock(t->mutex);
            t->finished = true;
        }
    }

    // Takes the transfer out of the multi handle and ends its easy handle, here on the engine
    // thread, which owns everything the two share.
    void release_easy(Transfer& t) {
        if (t.easy == nullptr) return;
        // The handle has to leave the multi handle before it is freed, and `easy` is the key in
        // active_, so it is cleared last.
        curl_multi_remove_handle(multi_, t.easy);
        active_.erase(t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }

    void apply(Command command, const std::shared_ptr<Transfer>& t) {
        switch (command) {
            case Command::Start:
                t->last_activity = Clock::now();
                if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                    Error e = transfer_error(CURLE_FAILED_INIT, false, t->url, "");
                    finish(t, std::move(e));
                    return;
                }
                active_.emplace(t->easy, t);
                return;
            case Command::Cancel: {
                if (t->easy == nullptr || !active_.contains(t->easy)) return;
                Error e;
                e.kind = Error::Kind::Request;
                e.url = t->url;
                e.aborted = true;
                e.detail = "cancelled";
                finish(t, std::move(e));
                return;
            }
            case Command::Resume: {
                {
                    std::lock_guard lock(t->mutex);
                    t->resume_requested = false;
                    if (!t->paused || t->finished || t->easy == nullptr) return;
                    // Cleared, and the lock dropped, before curl is told to continue:
                    // curl_easy_pause may call on_body at once, which locks this mutex and may set
                    // `paused` again. Clearing it afterwards would lose that new pause.
                    t->paused = false;
                }
                t->last_activity = Clock::now();
                t->low_speed.restart(t->last_activity, t->moved);
                curl_easy_pause(t->easy, CURLPAUSE_CONT);
                return;
            }
        }
    }

    // A transfer curl has ended with `code`.
    void done(Transfer* raw, CURLcode code) {
        auto it = active_.find(raw->easy);
        if (it == active_.end()) return;
        std::shared_ptr<Transfer> t = it->second;
        // Checked before `code`: a callback that returns 0 makes curl report a plain write error,
        // and the real cause is the one stored here.
        if (t->failure) {
            finish(t, std::move(*t->failure));
            return;
        }
        if (code != CURLE_OK) {
            bool head;
            {
                std::lock_guard lock(t->mutex);
                head = t->head_ready;
            }
            finish(t, transfer_error(code, head, t->url, t->message));
            return;
        }
        // curl ended this hop without error, but its head was a redirect. The same easy handle is
        // taken out and added again with the new URL, so its entry in active_ stays valid and the
        // consumer keeps waiting for a head.
        if (t->redirect_to) {
            curl_multi_remove_handle(multi_, t->easy);
            t->url = std::move(*t->redirect_to);
            t->redirect_to.reset();
            t->request_sent = false;
            t->last_activity = Clock::now();
            curl_easy_setopt(t->easy, CURLOPT_URL, t->url.c_str());
            if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                finish(t, transfer_error(CURLE_FAILED_INIT, false, t->url, ""));
            }
            return;
        }
        publish_head(*t);
        finish(t, std::nullopt);
    }

    void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error) {
        // Released first, so that no callback can add data once the consumer sees `finished`.
        release_easy(*t);
        std::unique_lock lock(t->mutex);
        t->finished = true;
        if (error) t->error = std::move(error);
        t->wake(lock);
    }

    // Fails every transfer whose server has been silent for longer than the read limit or that
    // fell below the low-speed limit, and gives how long the loop may sleep before the next such
    // limit falls due.
    std::chrono::milliseconds check_limits() {
        const auto now = Clock::now();
        const auto limit = options_.read_timeout;
        auto next = std::chrono::milliseconds(1000);
        // finish() erases from active_, which would invalidate the loop's iterator, so the
        // failures are gathered first and reported after the loop.
        std::vector<std::shared_ptr<Transfer>> expired;
        for (auto& [easy, t] : active_) {
            bool head;
            {
                std::lock_guard lock(t->mutex);
                if (t->paused) continue;  // waiting for its consumer, not for the server
                head = t->head_ready;
            }
            if (!t->request_sent) {
                // The connect time-out governs until the request goes out; the read and
                // low-speed limits count from then on.
                if (!request_gone_out(easy)) continue;
                t->request_sent = true;
                t->last_activity = now;
                t->low_speed.restart(now, t->moved);
            }
            const auto due = t->last_activity + limit;
            if (due <= now) {
                Error e;
                e.kind = head ? Error::Kind::Body : Error::Kind::Request;
                e.url = t->url;
                e.timeout = true;
                e.detail = "no data arrived within the read time-out";
                t->failure = std::move(e);
                expired.push_back(t);
                continue;
            }
            if (t->low_speed.too_slow(now, t->moved)) {
                t->failure = t->low_speed.error(t->url);
                expired.push_back(t);
                continue;
            }
            // Rounded up, so the loop does not wake just short of the limit and find nothing due:
            // 0.4 ms left becomes 1 ms, where truncation would give 0.
            next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(due - now));
            // Read after too_slow(), which may have opened a new window; with the watch off, due()
            // is the largest time point and leaves `next` as it is.
            next = std::min(next,
                            std::chrono::ceil<std::chrono::milliseconds>(t->low_speed.due() - now));
        }
        for (auto& t : expired) {
            Error e = std::move(*t->failure);
            t->failure.reset();
            finish(t, std::move(e));
        }
        return std::max(next, std::chrono::milliseconds(1));
    }

    static void publish_head(Transfer& t) {
        std::unique_lock lock(t.mutex);
        // on_body calls this again for later deliveries; the early return keeps the head fields
        // unchanged after `head_ready`, which is what lets Response read them without the lock.
        if (t.head_ready) return;
        t.status = t.pending_status;
        t.reason = std::move(t.pending_reason);
        t.headers = std::move(t.pending_headers);
        t.final_url = t.url;
        t.length = announced_length(t.headers);
        t.head_ready = true;
        t.wake(lock);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        const std::string_view line(data, n);
        t.last_activity = Clock::now();
        t.moved += n;
        {
            std::lock_guard lock(t.mutex);
            if (t.head_ready) return n;  // trailers of a chunked body
        }
        if (line == "\r\n" || line == "\n") {
            if (t.pending_status < 200) return n;  // an interim response; the real one follows
            if (is_followed_redirect(t.pending_status)) {
                if (auto location = find_header(t.pending_headers, "Location")) {
                    auto target = redirect_target(t.url, *location);
                    if (!target) {
                        t.failure = std::move(target.error());
                        // Any return other than `n` makes curl abort the transfer; done() then
                        // finds `failure`.
                        return 0;
                    }
                    // Counted before the comparison: the tenth redirect is followed, the eleventh
                    // fails.
                    if (++t.redirects > kMaxRedirects) {
                        Error e;
                        e.kind = Error::Kind::Redirect;
                        e.url = *target;
                        e.detail = "too many redirects";
                        t.failure = std::move(e);
                        return 0;
                    }
                    // The head stays unpublished; done() starts the next hop when curl has
                    // finished this one.
                    t.redirect_to = std::move(*target);
                    return n;
                }
            }
            publish_head(t);
            return n;
        }
        std::uint16_t status = 0;
        std::string reason;
        if (parse_status_line(line, status, reason)) {
            t.pending_status = status;
            t.pending_reason = std::move(reason);
            t.pending_headers.clear();
            return n;
        }
        Header header;
        if (parse_header_line(line, header)) t.pending_headers.push_back(std::move(header));
        return n;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        t.last_activity = Clock::now();
        if (t.redirect_to) {
            t.moved += n;
            return n;  // the body of a redirect is dropped
        }
        publish_head(t);
        std::unique_lock lock(t.mutex);
        // Tested before the new bytes are added, so the buffer can exceed the mark by one
        // delivery: 1048575 bytes still accept a chunk, 1048576 do not. After a pause curl keeps
        // these bytes and delivers them again on resume, so they are not counted in `moved` here.
        if (t.buffered >= kHighWater) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t.moved += n;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        t.chunks.emplace_back(bytes, bytes + n);
        t.buffered += n;
        t.wake(lock);
        return n;
    }

    const ClientOptions options_;
    // Easy handles hold a raw pointer to the bundle in here, so it must outlive them; the
    // destructor joins the thread first.
    const Tls tls_;
    CURLM* const multi_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::deque<std::pair<Command, std::shared_ptr<Transfer>>> commands_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only
    std::thread thread_;
};

namespace {

enum class Want { Head, Data };

// Call with the transfer's mutex held. `finished` satisfies either want, so a transfer that fails
// before its head still wakes the task waiting for one.
bool ready(const Transfer& t, Want want) {
    return t.finished || (want == Want::Head ? t.head_ready : !t.chunks.empty());
}

// Completes once the transfer has what is wanted (or has ended); an abort of the waiting task
// ends the wait with operation_aborted.
auto wait_for(std::shared_ptr<Transfer> t, Want want) {
    // Taken before the call because `t` is moved into its first argument, and the order in which
    // arguments are evaluated is not fixed.
    Transfer* raw = t.get();
    return rt::detail::wait_until(std::move(t), raw->mutex, raw->waiters,
                                  [raw, want] { return ready(*raw, want); });
}

}  // namespace

}  // namespace detail

// ---------------------------------------------------------------------------------------------

std::expected<Client, Error> Client::create(ClientOptions options) {
    detail::ensure_curl_global();
    auto tls = detail::make_tls(options.ca_file);
    if (!tls) return std::unexpected(std::move(tls.error()));
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        Error e;
        e.kind = Error::Kind::Builder;
        e.detail = "cannot create the transfer engine";
        return std::unexpected(std::move(e));
    }
    return Client(std::make_shared<detail::Engine>(std::move(options), std::move(*tls), multi));
}

const ClientOptions& Client::options() const {
    return engine_->options();
}

// The coroutine holds its own share of the engine, so the Client it was called on may go away
// before it first runs.
rt::Async<std::expected<Response, Error>> Client::get(std::string url) const {
    return send_get(engine_, std::move(url));
}

rt::Async<std::expected<Response, Error>> Client::send_get(std::shared_ptr<detail::Engine> engine,
                                                           std::string url) {
    if (auto ok = detail::check_url(url, engine->options().https_only); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    auto started = engine->start(url);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // From here on the response owns the transfer: leaving this coroutine by a path other than the
    // last return destroys it and so cancels a transfer still running.
    Response response(engine, std::move(*started));
    co_await detail::wait_for(response.transfer_, detail::Want::Head);
    {
        std::lock_guard lock(response.transfer_->mutex);
        if (!response.transfer_->head_ready) {
            co_return std::unexpected(response.transfer_->error.value_or(Error()));
        }
    }
    co_return std::move(response);
}

Response::Response(std::shared_ptr<detail::Engine> engine,
                   std::shared_ptr<detail::Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

Response::Response(Response&& other) noexcept
    : engine_(std::move(other.engine_)), transfer_(std::move(other.transfer_)) {}

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        // The transfer held until now is cancelled before it is replaced, or it would run on with
        // nobody reading it.
        release();
        engine_ = std::move(other.engine_);
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

Response::~Response() {
    release();
}

void Response::release() {
    if (!transfer_) return;
    bool finished;
    {
        std::lock_guard lock(transfer_->mutex);
        finished = transfer_->finished;
    }
    // The engine may finish the transfer between the check and the cancel; apply() ignores such a
    // late command.
    if (!finished) engine_->cancel(transfer_);
    transfer_.reset();
    engine_.reset();
}

// The head accessors read without the lock because a Response reaches the caller after
// `head_ready` is set. They need a transfer: after a move or release() `transfer_` is null.
std::uint16_t Response::status() const {
    return transfer_->status;
}
const std::string& Response::reason() const {
    return transfer_->reason;
}
const Headers& Response::headers() const {
    return transfer_->headers;
}
const std::string& Response::url() const {
    return transfer_->final_url;
}
std::optional<std::uint64_t> Response::content_length() const {
    return transfer_->length;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    return detail::find_header(transfer_->headers, name);
}

std::optional<Error> Response::status_error() const {
    const auto s = status();
    if (s < 400 || s > 599) return std::nullopt;
    return Error::status_error(s, reason(), url());
}

rt::Async<std::expected<std::optional<Bytes>, Error>> Response::chunk() {
    auto t = transfer_;
    if (!t) {
        Error e;
        e.kind = Error::Kind::Body;
        e.detail = "the response was already released";
        co_return std::unexpected(std::move(e));
    }
    for (;;) {
        std::optional<Bytes> chunk;
        bool resume = false;
        {
            std::lock_guard lock(t->mutex);
            // Looked at before `error` and `finished`, so the bytes that arrived ahead of a
            // failure are still delivered before it is reported.
            if (!t->chunks.empty()) {
                chunk = std::move(t->chunks.front());
                t->chunks.pop_front();
                t->buffered -= chunk->size();
                if (t->paused && !t->resume_requested && t->buffered <= detail::kLowWater) {
                    t->resume_requested = true;
                    resume = true;
                }
            } else if (t->error) {
                co_return std::unexpected(*t->error);
            } else if (t->finished) {
                // An empty optional marks the end of the body.
                co_return std::optional<Bytes>();
            }
        }
        if (chunk) {
            // Posted after the transfer's lock is dropped, so the engine's mutex is not taken
            // while holding it.
            if (resume) engine_->resume(t);
            co_return chunk;
        }
        co_await detail::wait_for(t, detail::Want::Data);
    }
}

rt::Async<std::expected<Bytes, Error>> Response::bytes(std::size_t limit) {
    return bytes(limit, std::function<void(std::size_t)>());
}

rt::Async<std::expected<Bytes, Error>> Response::bytes(std::size_t limit,
                                                       std::function<void(std::size_t)> received) {
    // Copied now, because release() drops the transfer that holds the URL and the errors below
    // need it afterwards.
    const std::string where = url();
    Bytes body;
    if (auto length = content_length()) {
        // An announced size over the limit is refused before any chunk is taken. Past this test
        // the length fits std::size_t, since it is no larger than `limit`.
        if (*length > limit) {
            release();
            co_return std::unexpected(Error::too_large(limit, where));
        }
        try {
            body.reserve(static_cast<std::size_t>(*length));
        } catch (const std::bad_alloc&) {
            release();
            co_return std::unexpected(Error::too_large(limit, where));
        }
    }
    for (;;) {
        auto next = co_await chunk();
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (!*next) break;
        // `body` never exceeds `limit`, so the subtraction cannot wrap: with a limit of 100 and 90
        // bytes held, a chunk of 10 is taken and one of 11 refused. This also catches a body with
        // no announced length.
        if ((*next)->size() > limit - body.size()) {
            release();
            co_return std::unexpected(Error::too_large(limit, where));
        }
        body.insert(body.end(), (*next)->begin(), (*next)->end());
        if (received) received(body.size());
    }
    co_return body;
}

}  // namespace korvane::http
