#pragma once
// The HTTPS client of the program, on libcurl with OpenSSL.
//
// `Client` is the one shared asynchronous client: GET requests whose bodies arrive in chunks,
// awaited by runtime tasks. One thread of its own drives every transfer, so connections are
// pooled and reused across requests. `BlockingClient` is a small client for plain threads that
// POSTs JSON bodies and can be aborted from another thread.
//
// Both always verify TLS peers and host names. They trust the system's certificate store plus,
// when `ca_file` is set, the certificates of that PEM file (the program passes its configuration's
// CA file). Only http and https URLs are requested, and a redirect
// is followed only to https.
//
// Time limits of `Client`: connecting (name lookup, TCP and TLS) must finish within
// `connect_timeout`; after that the response head and every body chunk must arrive within
// `read_timeout` of the previous one, and the transfer must keep above `low_speed` (1 KiB/s over
// 30 s by default), so that a trickle cannot hold a download for hours. A request as a whole has
// no limit otherwise: a slow download goes on as long as it keeps that pace. `BlockingClient` has
// a limit on the whole request as well.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/core/runtime.hpp"
#include "korvane/net/http_blocking.hpp"
#include "korvane/net/http_error.hpp"

namespace korvane::http {

// ---------------------------------------------------------------------------------------------
// The shared asynchronous client

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
    LowSpeedLimit low_speed;
    std::optional<std::string> ca_file;  // a PEM file trusted besides the system store
    // Refuse plain http URLs before any request, with a builder error: for a client whose every
    // request must be authenticated (manifests and what they point at).
    bool https_only = false;

    // The defaults above, trusting `ca_file` besides the system store when it is set.
    static ClientOptions standard(std::optional<std::string> ca_file);
};

namespace detail {
class Engine;
struct Transfer;
}  // namespace detail

// A response whose head has arrived. It owns its transfer: releasing it before the body has been
// read ends the transfer at once (the connection is then closed, not reused).
class Response {
  public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response();

    std::uint16_t status() const;
    const std::string& reason() const;  // as the server sent it; empty when it sent none
    const Headers& headers() const;
    // The first header of that name (compared without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
    // The announced body length (Content-Length), absent when none was announced.
    std::optional<std::uint64_t> content_length() const;
    const std::string& url() const;  // the URL that answered, after redirects

    // The status error for a status from 400 to 599; none otherwise.
    std::optional<Error> status_error() const;

    // The next chunk of the body as the connection delivered it; none at the end of the body.
    rt::Async<std::expected<std::optional<Bytes>, Error>> chunk();
    // The whole (rest of the) body, refused with TooLarge beyond `limit` bytes. Room is reserved
    // for the announced length, never beyond the limit. After TooLarge the transfer has been
    // ended and the response is spent. `received`, when given, is called after each chunk with
    // the number of body bytes received so far.
    rt::Async<std::expected<Bytes, Error>> bytes(std::size_t limit);
    rt::Async<std::expected<Bytes, Error>> bytes(std::size_t limit,
                                                 std::function<void(std::size_t)> received);

  private:
    friend class Client;
    Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);
    void release();

    std::shared_ptr<detail::Engine> engine_;
    std::shared_ptr<detail::Transfer> transfer_;
};

// Sets the transfer library up for the process, once (its TLS library's set-up is most of it).
// A `Client` does this as it is made and a `BlockingClient` at its first request; a program may
// do it earlier on a thread of its own, and a client made meanwhile waits for it.
void prepare_transfers();

// The shared client. Copies share one connection pool and one transfer thread; the thread ends
// when the last copy and the last response are gone.
class Client {
  public:
    static std::expected<Client, Error> create(ClientOptions options);

    // Sends a GET (no headers of its own) and completes once the response head has arrived; any
    // status is a response. Aborting the awaiting task ends the transfer at once.
    rt::Async<std::expected<Response, Error>> get(std::string url) const;

    const ClientOptions& options() const;

  private:
    explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
    static rt::Async<std::expected<Response, Error>> send_get(
        std::shared_ptr<detail::Engine> engine, std::string url);
    std::shared_ptr<detail::Engine> engine_;
};

}  // namespace korvane::http
