// The blocking client: each request runs on its caller's thread in a multi handle of its own,
// taken from a pool so that connections are reused. The multi handle's wait can be broken from
// any thread, which is how `abort` and a stop request end a request in flight at once.

#include <algorithm>
#include <mutex>
#include <vector>

#include "http_internal.hpp"

namespace korvane::http {

// Shared by all copies of a client. `mutex` guards the flag and both lists; the two const members
// are read without it. A pooled handle is in `idle` or `busy`, not both, since it changes lists
// under one lock.
struct BlockingClient::State {
    State(BlockingOptions o, detail::Tls t) : options(std::move(o)), tls(std::move(t)) {}
    // A finished request has either moved its handle to `idle` or cleaned it up itself, so `busy`
    // needs no pass here.
    ~State() {
        for (CURLM* m : idle) curl_multi_cleanup(m);
    }

    const BlockingOptions options;
    const detail::Tls tls;

    std::mutex mutex;
    // Nothing sets this back to false, so an aborted client stays unusable.
    bool aborted = false;
    std::vector<CURLM*> idle;  // with the connections they keep
    std::vector<CURLM*> busy;  // requests in flight
};

namespace {

// Filled by the two callbacks, which libcurl runs inside curl_multi_perform on the caller's
// thread, so it needs no lock. `status` and `reason` hold the latest status line until its head is
// complete.
struct Exchange {
    std::size_t limit = 0;
    std::uint64_t received = 0;  // head and body bytes
    PostResponse response;
    bool head = false;
    std::uint16_t status = 0;
    std::string reason;
};

// libcurl passes one header line per call, without a terminating null, and the blank line that
// ends a head as well. Returning anything but the full size would fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    x.received += n;
    if (line == "\r\n" || line == "\n") {
        // An interim head does not count as the response: after a 100 and its blank line `head`
        // stays false, and the 200 that follows overwrites the status and sets it.
        if (x.status >= 200) {
            x.head = true;
            x.response.status = x.status;
            x.response.reason = x.reason;
        }
        return n;
    }
    std::uint16_t status = 0;
    std::string reason;
    if (detail::parse_status_line(line, status, reason)) {
        x.status = status;
        x.reason = std::move(reason);
    }
    return n;
}

// Takes the whole chunk even when only part is kept, since a smaller return value would end the
// transfer with an error. With a limit of 65536 and 65000 bytes stored, a chunk of 1000 adds 536
// and sets the truncated flag; a body of exactly the limit does not. `room` cannot wrap, because
// no more than it is ever appended.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    x.received += n;
    const std::size_t room = x.limit - x.response.body.size();
    x.response.body.append(data, std::min(n, room));
    if (n > room) x.response.body_truncated = true;
    return n;
}

Error aborted_error(std::string url, bool head) {
    Error e;
    e.kind = head ? Error::Kind::Body : Error::Kind::Request;
    e.url = std::move(url);
    e.aborted = true;
    e.detail = "aborted";
    return e;
}

// Request bytes sent so far.
std::uint64_t uploaded(CURL* easy) {
    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    return sent > 0 ? static_cast<std::uint64_t>(sent) : 0;
}

// Owns the header list along with the handle because libcurl keeps only a pointer to the list,
// which must therefore live as long as the transfer.
struct EasyHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (h != nullptr) curl_easy_cleanup(h);
    }
};

}  // namespace

// The transfer library is set up at the first request, on the thread that makes it: a program
// that makes its client at start (telemetry) does not wait for it there.
std::expected<BlockingClient, Error> BlockingClient::create(BlockingOptions options) {
    auto tls = detail::make_tls(options.ca_file);
    if (!tls) return std::unexpected(std::move(tls.error()));
    return BlockingClient(std::make_shared<State>(std::move(options), std::move(*tls)));
}

// The flag is set before the wake-ups, so a woken request finds it. Holding the lock keeps each
// handle in `busy` alive meanwhile, as `post_json` takes it off the list under the same lock
// before cleaning it up. A wake-up that comes between two polls makes the next one return at once.
void BlockingClient::abort() const {
    std::lock_guard lock(state_->mutex);
    state_->aborted = true;
    for (CURLM* m : state_->busy) curl_multi_wakeup(m);
}

std::expected<PostResponse, Error> BlockingClient::post_json(std::string_view url_text,
                                                             std::string body,
                                                             const Headers& headers,
                                                             std::stop_token stop) const {
    const std::string url(url_text);
    if (auto ok = detail::check_url(url); !ok) return std::unexpected(std::move(ok.error()));

    // Must precede the easy handle, whose initializer already calls into libcurl. A refused URL
    // returns above without paying for the set-up.
    detail::ensure_curl_global();
    EasyHandle easy;
    if (easy.h == nullptr) {
        return std::unexpected(detail::transfer_error(CURLE_FAILED_INIT, false, url, ""));
    }
    Exchange exchange;
    exchange.limit = state_->options.body_limit;
    char message[CURL_ERROR_SIZE] = {};
    const auto& o = state_->options;
    detail::apply_common_options(easy.h, state_->tls, o.connect_timeout);
    curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.h, CURLOPT_POST, 1L);
    // libcurl does not copy this data; `body` is a by-value parameter and so outlives the
    // transfer. The explicit size lets it contain zero bytes.
    curl_easy_setopt(easy.h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy.h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
    curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &exchange);
    easy.headers = curl_slist_append(easy.headers, "Content-Type: application/json");
    easy.headers = curl_slist_append(easy.headers, "Expect:");  // no 100-continue round trip
    for (const Header& h : headers) {
        const std::string line = h.name + ": " + h.value;
        easy.headers = curl_slist_append(easy.headers, line.c_str());
    }
    curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, easy.headers);

    CURLM* multi = nullptr;
    {
        // Testing the flag and joining `busy` under one lock leaves no gap: either this request
        // sees the abort, or `abort` finds its handle and wakes it.
        std::lock_guard lock(state_->mutex);
        if (state_->aborted) return std::unexpected(aborted_error(url, false));
        if (!state_->idle.empty()) {
            multi = state_->idle.back();
            state_->idle.pop_back();
        } else {
            multi = curl_multi_init();
            if (multi == nullptr) {
                return std::unexpected(detail::transfer_error(CURLE_FAILED_INIT, false, url, ""));
            }
        }
        state_->busy.push_back(multi);
    }

    // Stays empty when the loop ends through a stop or the low-speed limit.
    std::optional<CURLcode> result;
    bool stopped = false;
    bool too_slow = false;
    bool sent = false;
    detail::LowSpeedWatch low_speed(o.low_speed);
    if (curl_multi_add_handle(multi, easy.h) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
    } else {
#ifdef _WIN32
        // A stop is seen within a short wait instead of through a stop callback: with GCC 12 on
        // a system without futexes, the callback's end can be missed by the thread that removes
        // it, which then waits for it for ever.
        const auto stop_poll = stop.stop_possible() ? std::chrono::milliseconds(50)
                                                    : std::chrono::milliseconds(1000);
#else
        // Its scope ends before the handle is pooled or cleaned up below, and its destructor waits
        // for a callback running on another thread, so a late stop cannot wake a handle that is
        // gone.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        const auto stop_poll = std::chrono::milliseconds(1000);
#endif
        while (!result) {
            {
                std::lock_guard lock(state_->mutex);
                stopped = state_->aborted;
            }
            if (stopped || stop.stop_requested()) {
                stopped = true;
                break;
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            }
            if (result) break;
            const auto now = detail::LowSpeedWatch::Clock::now();
            // Counts both directions, including body bytes dropped beyond the limit, so a long
            // upload or an oversized response still counts as progress.
            const std::uint64_t moved = exchange.received + uploaded(easy.h);
            if (!sent && detail::request_gone_out(easy.h)) {
                sent = true;
                low_speed.restart(now, moved);
            }
            if (sent && low_speed.too_slow(now, moved)) {
                too_slow = true;
                break;
            }
            auto wait = stop_poll;
            // Sleeps no longer than until the low-speed check is due. Rounding up avoids waking
            // just too early: 250.2 ms gives 251, an overdue check gives 1, and 30 s is cut to
            // `stop_poll`.
            if (sent) {
                wait =
                    std::clamp(std::chrono::ceil<std::chrono::milliseconds>(low_speed.due() - now),
                               std::chrono::milliseconds(1), wait);
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
        // Detaches the easy handle before its destructor runs and before another request can take
        // the multi handle, which keeps the connection for reuse.
        curl_multi_remove_handle(multi, easy.h);
    }

    {
        std::lock_guard lock(state_->mutex);
        // Leaves `busy` before any cleanup, so `abort` cannot reach a freed handle. A transfer
        // that ended by itself, even with an error, returns its handle to the pool.
        std::erase(state_->busy, multi);
        if (stopped || too_slow) {
            curl_multi_cleanup(multi);  // its connection may be half-used
        } else {
            state_->idle.push_back(multi);
        }
    }

    // These two tests must come before `*result`, which has no value in either case.
    if (stopped) return std::unexpected(aborted_error(url, exchange.head));
    if (too_slow) return std::unexpected(low_speed.error(url));
    if (*result != CURLE_OK) {
        return std::unexpected(detail::transfer_error(*result, exchange.head, url, message));
    }
    return std::move(exchange.response);
}

}  // namespace korvane::http
