// Errors, reason phrases, trust, URL checks and head parsing shared by both clients.

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "http_internal.hpp"

namespace korvane::http {

namespace {

// The view points either at a literal or into `scratch`, so the caller's string must outlive it;
// the two text functions keep it local and copy the result out.
std::string_view kind_text(const Error& e, std::string& scratch) {
    switch (e.kind) {
        case Error::Kind::Builder:
            return "builder error";
        case Error::Kind::Request:
            return "error sending request";
        case Error::Kind::Redirect:
            return "error following redirect";
        case Error::Kind::Body:
            return "request or response body error";
        case Error::Kind::Status: {
            // Status 404 with an empty reason gives "HTTP status client error (404 Not Found)"; a
            // code outside 400 to 499 is called a server error.
            const bool client = e.status >= 400 && e.status <= 499;
            scratch =
                fmt::format("HTTP status {} error ({} {})", client ? "client" : "server", e.status,
                            e.reason.empty() ? standard_reason(e.status) : e.reason);
            return scratch;
        }
        case Error::Kind::TooLarge: {
            constexpr std::uint64_t mib = 1024 * 1024;
            // A limit of 2097152 reads as "2 MiB", one of 1500000 as "1500000 bytes", so an uneven
            // limit is not rounded.
            scratch = e.limit % mib == 0
                          ? fmt::format("response body is larger than {} MiB", e.limit / mib)
                          : fmt::format("response body is larger than {} bytes", e.limit);
            return scratch;
        }
        case Error::Kind::TooSlow:
            return "transfer was too slow";
    }
    return "error sending request";
}

}  // namespace

std::string Error::text_without_url() const {
    std::string scratch;
    return std::string(kind_text(*this, scratch));
}

std::string Error::text() const {
    std::string scratch;
    std::string_view base = kind_text(*this, scratch);
    if (!url) return std::string(base);
    return fmt::format("{} for url ({})", base, *url);
}

Error Error::status_error(std::uint16_t status, std::string reason, std::string url) {
    Error e;
    e.kind = Kind::Status;
    e.status = status;
    e.reason = std::move(reason);
    e.url = std::move(url);
    return e;
}

Error Error::too_large(std::uint64_t limit, std::string url) {
    Error e;
    e.kind = Kind::TooLarge;
    e.limit = limit;
    e.url = std::move(url);
    return e;
}

namespace {

constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view standard_reason(std::uint16_t status) {
    for (const auto& [code, text] : kReasons) {
        if (code == status) return text;
    }
    return "<unknown status code>";
}

ClientOptions ClientOptions::standard(std::optional<std::string> ca_file) {
    ClientOptions o;
    o.ca_file = std::move(ca_file);
    return o;
}

BlockingOptions BlockingOptions::standard(std::optional<std::string> ca_file) {
    BlockingOptions o;
    o.ca_file = std::move(ca_file);
    return o;
}

namespace detail {

namespace {

Error builder_error(std::optional<std::string> url, std::string detail) {
    Error e;
    e.kind = Error::Kind::Builder;
    e.url = std::move(url);
    e.detail = std::move(detail);
    return e;
}

// Called by curl for a new TLS context before the handshake. `bundle` is the pointer set in
// apply_common_options, cast back to the const type it had there.
CURLcode add_extra_certificates(CURL*, void* ssl_ctx, void* bundle) {
    static_cast<const CaBundle*>(bundle)->add_to(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

// Frees the handle at the end of the scope on every return path. If curl_url() gives null,
// curl_url_set reports an error, so the callers fail in their first check.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }

    std::optional<std::string> get(CURLUPart part) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, 0) != CURLUE_OK) return std::nullopt;
        // curl allocated the text, so it is copied and handed back through curl_free, not free().
        std::string s(out);
        curl_free(out);
        return s;
    }
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The back also loses CR and LF, because the head parsers pass lines with their line ending
    // still attached.
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

void ensure_curl_global() {
    // Concurrent first calls wait for the one that runs the initialisation, so none of them
    // returns half way through it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<std::shared_ptr<const CaBundle>, Error> CaBundle::load(const std::string& path) {
    std::shared_ptr<CaBundle> bundle(new CaBundle);
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        // OpenSSL's error queue belongs to the thread; an entry left here could be taken for a
        // failure of a later TLS call.
        ERR_clear_error();
        return std::unexpected(builder_error(std::nullopt, fmt::format("cannot read {}", path)));
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        bundle->certs_.push_back(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the file reads as an error
    if (bundle->certs_.empty()) {
        return std::unexpected(
            builder_error(std::nullopt, fmt::format("no certificate in {}", path)));
    }
    return bundle;
}

CaBundle::~CaBundle() {
    for (X509* c : certs_) X509_free(c);
}

void CaBundle::add_to(SSL_CTX* ctx) const {
    // The store belongs to `ctx` and is not freed here. Adding takes a reference of its own, so
    // the bundle may go first; the certificates join whatever the store already trusts.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* c : certs_) X509_STORE_add_cert(store, c);  // a repeat is harmless
    ERR_clear_error();
}

std::expected<Tls, Error> make_tls(const std::optional<std::string>& ca_file) {
    Tls tls;
    // An empty path counts as none given, which leaves `extra` null and curl's own trust
    // unchanged.
    if (ca_file && !ca_file->empty()) {
        auto bundle = CaBundle::load(*ca_file);
        if (!bundle) return std::unexpected(std::move(bundle.error()));
        tls.extra = std::move(*bundle);
    }
    return tls;
}

void apply_common_options(CURL* easy, const Tls& tls, std::chrono::milliseconds connect_timeout) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, after our checks
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 makes curl check that the certificate names the host; the peer check above covers the
    // chain alone.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
#ifdef _WIN32
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (tls.extra) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_certificates);
        // curl keeps this raw pointer, so `tls` or another share of the bundle must outlive
        // `easy`.
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<CaBundle*>(tls.extra.get()));
    }
}

std::expected<void, Error> check_url(const std::string& url, bool https_only) {
    UrlHandle u;
    // The flag lets curl parse schemes it does not know, so they reach the check below and get an
    // error that names the scheme.
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return std::unexpected(builder_error(std::nullopt, curl_url_strerror(rc)));
    }
    auto scheme = u.get(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "https" && (https_only || *scheme != "http"))) {
        return std::unexpected(
            builder_error(url, fmt::format("URL scheme is not allowed: {}", scheme.value_or(""))));
    }
    return {};
}

std::expected<std::string, Error> redirect_target(const std::string& base,
                                                  std::string_view location) {
    auto refused = [&](std::string url, std::string detail) {
        Error e;
        e.kind = Error::Kind::Redirect;
        e.url = std::move(url);
        e.detail = std::move(detail);
        return std::unexpected(std::move(e));
    };
    UrlHandle u;
    const std::string target(trim(location));
    // Setting a URL on a handle that already holds one resolves it against that one: with a base
    // path of "/x/y", the location "z" gives "/x/z". The base therefore has to be set first.
    if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.h, CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return refused(base, fmt::format("invalid redirect location: {}", target));
    }
    auto resolved = u.get(CURLUPART_URL);
    auto scheme = u.get(CURLUPART_SCHEME);
    if (!resolved) return refused(base, fmt::format("invalid redirect location: {}", target));
    // Applies to an http base as well; comparing the optional also refuses a target with no
    // scheme.
    if (scheme != "https") {
        return refused(*resolved, "a redirect may lead only to an https URL");
    }
    return *resolved;
}

bool is_followed_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool parse_status_line(std::string_view line, std::uint16_t& status, std::string& reason) {
    if (!line.starts_with("HTTP/")) return false;
    std::size_t space = line.find(' ');
    // "HTTP/1.1 404 Not Found" has its space at 8, its code at 9 to 11 and its reason from 12. The
    // length test makes sure three characters follow the space; on false the outputs are
    // untouched.
    if (space == std::string_view::npos || line.size() < space + 4) return false;
    std::string_view code = line.substr(space + 1, 3);
    unsigned value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    status = static_cast<std::uint16_t>(value);
    std::string_view rest = line.substr(space + 4);
    reason = std::string(trim(rest));
    return true;
}

bool parse_header_line(std::string_view line, Header& header) {
    // A leading blank marks a folded continuation of the previous header, which is not joined to
    // it but dropped by the caller.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return false;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    header.name = std::string(line.substr(0, colon));
    header.value = std::string(trim(line.substr(colon + 1)));
    return true;
}

// The first match wins. The view points into `headers` and is valid no longer than they are.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const Header& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> announced_length(const Headers& headers) {
    // With a transfer coding the body's size is set by its framing, and Content-Length does not
    // apply.
    if (find_header(headers, "Transfer-Encoding")) return std::nullopt;
    auto value = find_header(headers, "Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Tested before multiplying: at n = 1844674407370955161 a next digit 5 gives exactly
        // UINT64_MAX, while 6 would wrap and yields no length.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

bool request_gone_out(CURL* easy) {
    // curl fills in this time when it is about to send the request, so zero means it is still
    // resolving, connecting or in the TLS handshake.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return pretransfer > 0;
}

// 1000 bytes per second over 30000 ms gives a quota of 30000 bytes. A quota of 0, from a zero time
// or rate, switches the watch off.
LowSpeedWatch::LowSpeedWatch(const LowSpeedLimit& limit)
    : quota_(limit.time.count() > 0
                 ? limit.bytes_per_second * static_cast<std::uint64_t>(limit.time.count()) / 1000
                 : 0),
      time_(limit.time) {}

void LowSpeedWatch::restart(Clock::time_point now, std::uint64_t moved) {
    since_ = now;
    moved_at_since_ = moved;
}

// restart() must have run first, so that `since_` is a real start. Reaching the quota opens a new
// window at once: with 30000 bytes in 30 s, a transfer that moved them after 4 s has another 30 s
// for the next 30000. `moved` must not go down, or the subtraction would wrap.
bool LowSpeedWatch::too_slow(Clock::time_point now, std::uint64_t moved) {
    if (quota_ == 0) return false;
    if (moved - moved_at_since_ >= quota_) {
        restart(now, moved);
        return false;
    }
    return now - since_ >= time_;
}

LowSpeedWatch::Clock::time_point LowSpeedWatch::due() const {
    // The largest time point means no deadline, so a caller taking the minimum ignores it.
    return quota_ == 0 ? Clock::time_point::max() : since_ + time_;
}

Error LowSpeedWatch::error(std::string url) const {
    Error e;
    e.kind = Error::Kind::TooSlow;
    e.url = std::move(url);
    e.detail = fmt::format("fewer than {} bytes moved in {} ms", quota_, time_.count());
    return e;
}

Error transfer_error(CURLcode code, bool head, std::string url, const char* message) {
    Error e;
    e.url = std::move(url);
    // curl's own message is more precise, but the text may be empty, as when a handle could not be
    // added.
    e.detail = (message != nullptr && *message != '\0') ? message : curl_easy_strerror(code);
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
            e.kind = Error::Kind::Builder;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            e.kind = Error::Kind::Redirect;
            break;
        // `head` tells whether the response had begun: a time-out before it is a request error,
        // after it a body error.
        case CURLE_OPERATION_TIMEDOUT:
            e.timeout = true;
            e.kind = head ? Error::Kind::Body : Error::Kind::Request;
            break;
        default:
            e.kind = head ? Error::Kind::Body : Error::Kind::Request;
            break;
    }
    return e;
}

}  // namespace detail

// Calling this early moves the one-time set-up out of the first request; repeated calls do
// nothing.
void prepare_transfers() {
    detail::ensure_curl_global();
}

}  // namespace korvane::http
