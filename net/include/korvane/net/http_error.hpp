#pragma once
// The records of an HTTP exchange that callers keep and show: the body bytes, headers, and the
// error of a request with its user text. Apart from the clients, so that code which only carries
// or shows these need not see the runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

using Bytes = std::vector<std::uint8_t>;

struct Header {
    std::string name;
    std::string value;

    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The error of a request. `text()` is what users see; `detail` says more for logs.
struct Error {
    enum class Kind : std::uint8_t {
        Builder,   // "builder error": the request could not be made (bad URL, scheme, setup)
        Request,   // "error sending request": no response head (connect, TLS, time-out, ...)
        Redirect,  // "error following redirect": a refused or endless redirect
        Body,      // "request or response body error": the body failed after the head
        Status,    // "HTTP status client error (404 Not Found)" and the server form
        TooLarge,  // "response body is larger than 32 MiB": the caller's limit was passed
        TooSlow,   // "transfer was too slow": below the client's low-speed limit for its time
    };

    Kind kind = Kind::Request;
    std::optional<std::string> url;  // the request's URL, when known
    std::uint16_t status = 0;        // Status: the response status
    std::string reason;              // Status: the reason phrase the server sent (may be empty)
    std::uint64_t limit = 0;         // TooLarge: the limit, in bytes
    bool timeout = false;            // a connect or read time limit expired
    bool aborted = false;            // ended by an abort or stop request
    std::string detail;              // the underlying cause, for logs only

    // The user text, ending with " for url (<url>)" when the URL is known.
    std::string text() const;
    std::string text_without_url() const;

    static Error status_error(std::uint16_t status, std::string reason, std::string url);
    static Error too_large(std::uint64_t limit, std::string url);
};

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view standard_reason(std::uint16_t status);

}  // namespace korvane::http
