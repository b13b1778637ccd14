#pragma once
// What the asynchronous and the blocking client share: libcurl's set-up, the trusted
// certificates, URL checks, response-head parsing and the mapping of curl's results to errors.

#include <curl/curl.h>
#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/net/http.hpp"

namespace korvane::http::detail {

// Initialises libcurl once per process.
void ensure_curl_global();

// Certificates trusted besides the system store, read once from a PEM file.
class CaBundle {
  public:
    static std::expected<std::shared_ptr<const CaBundle>, Error> load(const std::string& path);
    ~CaBundle();
    CaBundle(const CaBundle&) = delete;
    CaBundle& operator=(const CaBundle&) = delete;

    void add_to(SSL_CTX* ctx) const;

  private:
    CaBundle() = default;
    std::vector<X509*> certs_;
};

// The trust settings of one client.
struct Tls {
    std::shared_ptr<const CaBundle> extra;  // may be null
};
std::expected<Tls, Error> make_tls(const std::optional<std::string>& ca_file);

// Options every easy handle of this module carries: TLS verification and trust, allowed
// protocols, no signals, no automatic redirects, the connect time-out.
void apply_common_options(CURL* easy, const Tls& tls, std::chrono::milliseconds connect_timeout);

// A URL that may be requested: it parses and its scheme is http or https. Otherwise a Builder
// error (carrying the URL when it parsed).
std::expected<void, Error> check_url(const std::string& url, bool https_only = false);

// The absolute target of a redirect from `base`, which must be https. Otherwise a Redirect error.
std::expected<std::string, Error> redirect_target(const std::string& base,
                                                  std::string_view location);

// Whether a status with a Location header is a redirect this module follows.
bool is_followed_redirect(std::uint16_t status);

// Parses a status line ("HTTP/1.1 404 Not Found\r\n"); false when the line is not one.
bool parse_status_line(std::string_view line, std::uint16_t& status, std::string& reason);
// Parses a header line ("Name: value\r\n"); false for anything else.
bool parse_header_line(std::string_view line, Header& header);
// The announced length of a body whose head carried these headers; none when it was not
// announced (or the body is chunked).
std::optional<std::uint64_t> announced_length(const Headers& headers);
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Whether the connection of a transfer is up and its request is going out: the read and
// low-speed limits count from then on, connecting having a limit of its own.
bool request_gone_out(CURL* easy);

// The low-speed limit over one transfer. Its pace is kept while bytes_per_second × time bytes
// move within `time` of the last moment it was kept; past that without them, the transfer is too
// slow. Counting starts at `restart`: when the request has gone out, and again after a pause.
class LowSpeedWatch {
  public:
    using Clock = std::chrono::steady_clock;

    LowSpeedWatch() = default;
    explicit LowSpeedWatch(const LowSpeedLimit& limit);

    void restart(Clock::time_point now, std::uint64_t moved);
    // Whether the transfer, having moved `moved` bytes in all by `now`, is too slow.
    bool too_slow(Clock::time_point now, std::uint64_t moved);
    // When `too_slow` could next be true, for a loop's sleep (far ahead while the limit is off).
    Clock::time_point due() const;
    // The error of a transfer that was too slow.
    Error error(std::string url) const;

  private:
    std::uint64_t quota_ = 0;  // bytes to move within `time_`; 0: off
    std::chrono::milliseconds time_{0};
    Clock::time_point since_{};
    std::uint64_t moved_at_since_ = 0;
};

// The error of a transfer that curl ended with `code`; `head` tells whether the response head had
// arrived (the failure then concerns the body).
Error transfer_error(CURLcode code, bool head, std::string url, const char* message);

}  // namespace korvane::http::detail
