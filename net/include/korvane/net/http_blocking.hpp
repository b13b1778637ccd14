#pragma once
// The blocking HTTPS client for plain threads (the telemetry exporters' batch threads): POSTs of
// JSON bodies that can be aborted from another thread. It needs no runtime. TLS peers and host
// names are always verified, against the system's store plus, when `ca_file` is set, the
// certificates of that PEM file. A request as a whole has a time limit, and a transfer that
// stays below the low-speed limit fails sooner.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/net/http_error.hpp"

namespace korvane::http {

// The low-speed limit of both clients: a transfer that moves fewer than `bytes_per_second` for
// `time` fails as too slow (Error::Kind::TooSlow). It counts from when the request has gone out
// (connecting has its own limit), and what a paused transfer waits for its reader does not count.
// A rate of 0 turns it off.
struct LowSpeedLimit {
    std::uint64_t bytes_per_second = 1024;
    std::chrono::milliseconds time{std::chrono::seconds(30)};

    bool operator==(const LowSpeedLimit&) const = default;
};

struct BlockingOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // the whole request
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    std::optional<std::string> ca_file;  // a PEM file trusted besides the system store
    std::size_t body_limit = 64 * 1024;  // response bytes kept; the rest is read and dropped
    LowSpeedLimit low_speed;

    // The defaults above, trusting `ca_file` besides the system store when it is set.
    static BlockingOptions standard(std::optional<std::string> ca_file);
};

struct PostResponse {
    std::uint16_t status = 0;
    std::string reason;  // as the server sent it; empty when it sent none
    std::string body;    // at most `body_limit` bytes of the response body
    bool body_truncated = false;
};

// Thread-safe: several threads may post at once, each request blocking only its caller.
// Redirects are not followed (a 3xx comes back as a status).
class BlockingClient {
  public:
    static std::expected<BlockingClient, Error> create(BlockingOptions options);

    // POSTs `body` with the content type "application/json" and the given headers, and blocks
    // until the response has been read, the time limit expired, `stop` was requested or `abort`
    // was called. Any status is a response.
    std::expected<PostResponse, Error> post_json(std::string_view url, std::string body,
                                                 const Headers& headers = {},
                                                 std::stop_token stop = {}) const;

    // Ends every request in flight at once (they fail with `aborted` set) and makes every later
    // request fail at once. For shutting down.
    void abort() const;

  private:
    struct State;
    explicit BlockingClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace korvane::http
