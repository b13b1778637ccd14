/*
 * Runs the asynchronous client and the blocking client over real connections to servers in the
 * same process, and checks the results, the error texts and how soon a transfer ends. In the
 * asynchronous tests a coroutine is driven to its end on the fixture's runtime, mostly through a
 * helper that folds status, body and error into one value. The blocking tests call the client
 * directly, or from a second thread when something must interrupt the call. Routes are registered
 * before a server starts, and URLs are asked for afterwards. Handlers that must hang wait on
 * gates, which a test opens to steer the server or to let it finish.
 */
#include "korvane/net/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.hpp"
#include "korvane/core/runtime.hpp"

namespace http = korvane::http;
namespace rt = korvane::rt;
using korvane::testing::Gate;
using korvane::testing::HttpsServer;
using korvane::testing::RawTlsServer;
using korvane::testing::TestPki;
using namespace std::chrono_literals;

namespace {

// A pattern body whose bytes tell where they stand.
std::string pattern(std::size_t size) {
    // The byte at i is (i * 131 + i / 7) mod 256: at 7 it is 917 + 1 = 918, stored as 150. Without
    // the i / 7 term the bytes would repeat every 256; with it they repeat every 896, which is 7 *
    // 128. No power of two is a multiple of that, so data displaced by 4 KiB or 64 KiB makes a
    // comparison fail.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

// Copies by range, not as a C string, so zero bytes in a pattern body are kept.
std::string as_text(const http::Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Each test gets its own certificates and runtime. Servers are locals of the test body, so they
// are gone before these members are destroyed.
class HttpTest : public ::testing::Test {
  protected:
    // Both limits are written into the options even when the caller leaves them out, so the values
    // in this signature apply and not the defaults of ClientOptions. The CA file is what makes the
    // servers built from trusted_server() acceptable.
    http::Client client(std::chrono::milliseconds read_timeout = 30s,
                        http::LowSpeedLimit low_speed = {}) {
        http::ClientOptions o;
        o.read_timeout = read_timeout;
        o.low_speed = low_speed;
        o.ca_file = pki.ca_file();
        auto c = http::Client::create(o);
        EXPECT_TRUE(c) << (c ? "" : c.error().detail);
        return std::move(*c);
    }

    // GETs `url` and reads the whole body: the status and body, or the error's text.
    struct Outcome {
        // Stays 0 when no response head arrived, which tells a failed request from a failed body.
        std::uint16_t status = 0;
        std::string body;
        std::optional<http::Error> error;
    };
    // A coroutine that takes the client and the URL by value: they live in its frame, so it can be
    // spawned with temporaries and still find them when it resumes. An error while the body is
    // read leaves the status set and the body empty, so one Outcome can carry both a status and an
    // error.
    static rt::Async<Outcome> get_body(http::Client c, std::string url, std::size_t limit) {
        Outcome out;
        auto response = co_await c.get(url);
        if (!response) {
            out.error = response.error();
            co_return out;
        }
        out.status = response->status();
        auto body = co_await response->bytes(limit);
        if (!body) {
            out.error = body.error();
            co_return out;
        }
        out.body = as_text(*body);
        co_return out;
    }
    // Blocks the test's thread until the transfer has ended. If the runtime yields no result, the
    // expectation fails and an empty Outcome comes back, so the caller can go on without a null
    // check. The default limit of 64 MiB lies well above the largest body served here, a little
    // over 5 MiB.
    Outcome fetch(const http::Client& c, std::string url, std::size_t limit = 64 << 20) {
        auto r = runtime.block_on(get_body(c, std::move(url), limit));
        EXPECT_TRUE(r);
        return r ? *r : Outcome{};
    }

    TestPki pki;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

// Needs no server: the errors are built by hand or by the factory functions, and only their
// wording is compared.
TEST(HttpError, TextsNameTheFailureTheStatusAndTheUrl) {
    struct Case {
        http::Error error;
        std::string text;
    };
    // Sets only the kind and the URL. Without a URL the text must end after the description, with
    // no "for url" part.
    auto with = [](http::Error::Kind kind, std::optional<std::string> url) {
        http::Error e;
        e.kind = kind;
        e.url = std::move(url);
        return e;
    };
    const std::string u = "https://bucket.example/korvane/manifest.json";
    // An empty reason is filled in from the status code, so 404 becomes "Not Found", while 599 has
    // no standard phrase and gets a placeholder. A reason that was sent wins over the standard
    // one. Sizes print in MiB or in bytes: 32 << 20 is 33554432 and reads "32 MiB", 1000 stays
    // "1000 bytes".
    const std::vector<Case> cases = {
        {with(http::Error::Kind::Builder, std::nullopt), "builder error"},
        {with(http::Error::Kind::Request, u), "error sending request for url (" + u + ")"},
        {with(http::Error::Kind::Redirect, u), "error following redirect for url (" + u + ")"},
        {with(http::Error::Kind::Body, u), "request or response body error for url (" + u + ")"},
        {http::Error::status_error(404, "", u),
         "HTTP status client error (404 Not Found) for url (" + u + ")"},
        {http::Error::status_error(401, "", u),
         "HTTP status client error (401 Unauthorized) for url (" + u + ")"},
        {http::Error::status_error(503, "Bucket Asleep", u),
         "HTTP status server error (503 Bucket Asleep) for url (" + u + ")"},
        {http::Error::status_error(599, "", u),
         "HTTP status server error (599 <unknown status code>) for url (" + u + ")"},
        {http::Error::too_large(32u << 20, u),
         "response body is larger than 32 MiB for url (" + u + ")"},
        {http::Error::too_large(1000, u),
         "response body is larger than 1000 bytes for url (" + u + ")"},
        {with(http::Error::Kind::TooSlow, u), "transfer was too slow for url (" + u + ")"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(http::Error::status_error(429, "", u).text_without_url(),
              "HTTP status client error (429 Too Many Requests)");
}

TEST_F(HttpTest, GetsABodyAndReusesTheConnection) {
    HttpsServer server(pki.trusted_server());
    // The client's port as the server sees it, one entry for each request. A new connection would
    // normally come from another port, so two equal entries mean that one connection carried both
    // requests.
    std::vector<int> ports;
    std::mutex m;
    server.routes().Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
        {
            // The handler runs on a thread of the server while the vector belongs to the test,
            // hence the lock here and again before the final checks.
            std::lock_guard lock(m);
            ports.push_back(req.remote_port);
        }
        res.set_header("X-Kind", "greeting");
        res.set_content("hello there", "text/plain");
    });
    server.start();
    auto c = client();

    // The coroutine reaches its captures through the lambda object, so `job` has to outlive each
    // run. It does, because block_on returns only once the coroutine has ended.
    auto job = [&]() -> rt::Async<std::string> {
        auto response = co_await c.get(server.url("/hello"));
        if (!response) co_return response.error().text();
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->reason(), "OK");
        // The server sent "X-Kind"; asking in lower case checks that header names are matched
        // without regard to case.
        EXPECT_EQ(response->header("x-kind"), "greeting");
        EXPECT_EQ(response->content_length(), 11u);
        EXPECT_EQ(response->url(), server.url("/hello"));
        // Reads the body to its end, so the connection has nothing left over from this response
        // when the second run asks for one.
        auto body = co_await response->bytes(1024);
        co_return body ? as_text(*body) : body.error().text();
    };
    EXPECT_EQ(runtime.block_on(job()).value(), "hello there");
    EXPECT_EQ(runtime.block_on(job()).value(), "hello there");
    std::lock_guard lock(m);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0], ports[1]) << "the second request should reuse the first connection";
}

TEST_F(HttpTest, ABodyLargerThanTheBufferedWindowArrivesWhole) {
    // The 17 extra bytes make the last block a short one: in steps of 64 KiB the chunked route
    // sends 80 full blocks and then 17 bytes.
    const std::string big = pattern(5 * 1024 * 1024 + 17);
    HttpsServer server(pki.trusted_server());
    server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
                // The provider is called again with the number of bytes sent so far, until it
                // reports the end through done().
                if (offset >= big.size()) {
                    sink.done();
                    return true;
                }
                std::size_t n = std::min<std::size_t>(64 * 1024, big.size() - offset);
                return sink.write(big.data() + offset, n);
            });
    });
    server.start();
    auto c = client();
    auto fixed = fetch(c, server.url("/big"));
    EXPECT_FALSE(fixed.error);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 5 MiB strings on a mismatch.
    EXPECT_TRUE(fixed.body == big);
    auto chunked = fetch(c, server.url("/chunked"));
    EXPECT_FALSE(chunked.error);
    EXPECT_TRUE(chunked.body == big);
}

TEST_F(HttpTest, StatusesAreResponsesWithTheReasonTheServerSent) {
    // The responses are spelled out as text, so the test decides on the exact status line: one
    // with a reason of its own, one with an empty reason after the space, and one that ends right
    // after the code.
    RawTlsServer raw(pki.trusted_server(), [](const std::string& head) -> std::string {
        if (head.starts_with("GET /asleep ")) {
            return "HTTP/1.1 503 Bucket Asleep\r\nContent-Length: 2\r\n\r\nzz";
        }
        if (head.starts_with("GET /bare ")) return "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n";
        return "HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n";
    });
    auto c = client();
    auto job = [&](std::string path) -> rt::Async<std::string> {
        auto response = co_await c.get(raw.url(path));
        if (!response) co_return "error: " + response.error().text();
        // A status such as 404 or 503 is not a failure of get(): the response arrives as usual,
        // and the caller asks it for an error if it wants one.
        auto e = response->status_error();
        co_return e ? e->text() : "no error";
    };
    EXPECT_EQ(runtime.block_on(job("/asleep")).value(),
              "HTTP status server error (503 Bucket Asleep) for url (" + raw.url("/asleep") + ")");
    EXPECT_EQ(runtime.block_on(job("/bare")).value(),
              "HTTP status client error (404 Not Found) for url (" + raw.url("/bare") + ")");
    EXPECT_EQ(
        runtime.block_on(job("/odd")).value(),
        "HTTP status server error (599 <unknown status code>) for url (" + raw.url("/odd") + ")");
}

TEST_F(HttpTest, TransportFailuresAreErrorsSendingTheRequest) {
    // Differs from the trusted server below only in its certificate, so a failure here comes from
    // verification and not from the route.
    HttpsServer untrusted(pki.untrusted_server());
    untrusted.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("x", "text/plain");
    });
    untrusted.start();
    HttpsServer trusted(pki.trusted_server());
    trusted.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("x", "text/plain");
    });
    trusted.start();

    auto c = client();
    // Nothing listens on this port, so the failure happens while connecting, before TLS plays a
    // part.
    const std::string refused =
        "https://127.0.0.1:" + std::to_string(korvane::testing::closed_port()) + "/x";
    auto r = fetch(c, refused);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "error sending request for url (" + refused + ")");

    r = fetch(c, untrusted.url("/x"));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, http::Error::Kind::Request) << r.error->detail;
    // Verification fails during the handshake, so no HTTP request may have been sent by then.
    EXPECT_EQ(untrusted.total_requests(), 0u);

    // Trust is the system store plus the configured file, never nothing at all: without the
    // test authority the trusted server is refused too.
    http::ClientOptions system_only;
    auto plain = http::Client::create(system_only);
    ASSERT_TRUE(plain);
    r = fetch(*plain, trusted.url("/x"));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, http::Error::Kind::Request);
    // The same server answers the client that knows the test authority, which shows that the
    // refusal just above was a matter of trust and not of a broken server.
    EXPECT_EQ(fetch(c, trusted.url("/x")).body, "x");
}

TEST_F(HttpTest, OnlyHttpAndHttpsUrlsAreRequested) {
    auto c = client();
    // The first two parse but have a scheme that is refused, so the error can name the URL. The
    // other two do not parse, and their text ends after the kind.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
        {"ftp://127.0.0.1/firmware.bin", "builder error for url (ftp://127.0.0.1/firmware.bin)"},
        {"not a url", "builder error"},
        {"", "builder error"},
    };
    for (const auto& [url, text] : cases) {
        auto r = fetch(c, url);
        ASSERT_TRUE(r.error) << url;
        EXPECT_EQ(r.error->text(), text);
    }
}

TEST_F(HttpTest, AnHttpsOnlyClientRefusesPlainHttpBeforeAnyRequest) {
    korvane::testing::PlainHttpServer plain("image");
    const std::string url = plain.url("/image.bin");

    // Also shows that the server works and counts, so the unchanged count at the end of the test
    // means something.
    EXPECT_EQ(fetch(client(), url).status, 200) << "plain http is allowed by default";
    EXPECT_EQ(plain.requests(), 1);

    http::ClientOptions o;
    o.ca_file = pki.ca_file();
    o.https_only = true;
    auto strict = http::Client::create(o);
    ASSERT_TRUE(strict);
    auto refused = fetch(*strict, url);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, http::Error::Kind::Builder);
    EXPECT_EQ(refused.error->text(), "builder error for url (" + url + ")");
    // Still the one request of the default client: the strict client failed before it contacted
    // the server.
    EXPECT_EQ(plain.requests(), 1);
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyToHttps) {
    httplib::Server plain;  // an http server the refused redirect would have reached
    std::atomic<int> plain_hits = 0;
    plain.Get("/image.bin", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_hits;
        res.set_content("local", "text/plain");
    });
    // Binding comes first because the port is needed for the redirect target below, and
    // listen_after_bind then blocks its own thread until stop() is called.
    const int plain_port = plain.bind_to_any_port("127.0.0.1");
    std::thread plain_thread([&] { plain.listen_after_bind(); });

    HttpsServer server(pki.trusted_server());
    server.routes().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        // The URL is formed when a request comes in and not when the route is registered, as the
        // server has not been started yet at that point.
        res.set_redirect(server.url("/final"), 301);
    });
    server.routes().Get("/relative", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        // A relative target, resolved against the URL that was requested: from "/relative" it
        // leads to "/final".
        res.set_header("Location", "final");
    });
    server.routes().Get("/final", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("arrived", "text/plain");
    });
    const std::string insecure = "http://127.0.0.1:" + std::to_string(plain_port) + "/image.bin";
    server.routes().Get("/downgrade", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(insecure, 302);
    });
    server.routes().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd", 302);
    });
    server.routes().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(server.url("/loop"), 302);
    });
    server.start();
    auto c = client();

    auto moved = fetch(c, server.url("/moved"));
    EXPECT_EQ(moved.body, "arrived");
    EXPECT_EQ(fetch(c, server.url("/relative")).body, "arrived");
    // One arrival from the absolute redirect and one from the relative one.
    EXPECT_EQ(server.requests("/final"), 2u);

    auto down = fetch(c, server.url("/downgrade"));
    ASSERT_TRUE(down.error);
    // The error names the refused target and not the URL first asked for, so a reader of the
    // message sees where the server pointed.
    EXPECT_EQ(down.error->text(), "error following redirect for url (" + insecure + ")");
    auto file = fetch(c, server.url("/to-file"));
    ASSERT_TRUE(file.error);
    EXPECT_EQ(file.error->text(), "error following redirect for url (file:///etc/passwd)");
    EXPECT_EQ(plain_hits.load(), 0);

    auto loop = fetch(c, server.url("/loop"));
    ASSERT_TRUE(loop.error);
    EXPECT_EQ(loop.error->kind, http::Error::Kind::Redirect);
    EXPECT_EQ(server.requests("/loop"), 11u);  // the request and ten redirects

    // stop() makes the listening call return; without it the join would wait for ever.
    plain.stop();
    plain_thread.join();
}

TEST_F(HttpTest, BodiesBeyondTheLimitFailWithoutReservingTheAnnouncedLength) {
    HttpsServer server(pki.trusted_server());
    const std::string body = pattern(3000);
    server.routes().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    // Sent in chunks and so without an announced length: the limit can be noticed only by counting
    // what arrives. The 3000 bytes go out as six writes of 500, which ends exactly at the end of
    // the body.
    server.routes().Get("/unsized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset >= body.size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return sink.write(body.data() + offset, 500);
                                         });
    });
    server.start();
    RawTlsServer bogus(pki.trusted_server(), [](const std::string&) -> std::string {
        // The length fits an unsigned 64-bit number, whose maximum is about 1.8447e19, but not a
        // signed one. Only three bytes follow, so a TooLarge error must come from the
        // announcement, and memory reserved to match it could not be had.
        return "HTTP/1.1 200 OK\r\nContent-Length: 18000000000000000000\r\n\r\nabc";
    });
    auto c = client();

    for (const char* path : {"/sized", "/unsized"}) {
        auto r = fetch(c, server.url(path), 2048);
        ASSERT_TRUE(r.error) << path;
        EXPECT_EQ(r.error->text(),
                  "response body is larger than 2048 bytes for url (" + server.url(path) + ")");
        // A limit equal to the size passes: 3000 bytes are allowed under 3000 and refused under
        // 2048.
        EXPECT_EQ(fetch(c, server.url(path), 3000).body, body);
    }
    auto r = fetch(c, bogus.url("/huge"), 32u << 20);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, http::Error::Kind::TooLarge);
}

TEST_F(HttpTest, AServerSilentForLongerThanTheReadLimitFailsTheRequest) {
    // Declared before the server, so it is destroyed after it and handlers can still use it while
    // the server shuts down.
    Gate release;
    HttpsServer server(pki.trusted_server());
    server.routes().Get("/no-head", [&](const httplib::Request&, httplib::Response& res) {
        // Waiting before the handler returns keeps back the whole response, the head included.
        release.wait();
        res.set_content("late", "text/plain");
    });
    server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The first call sends 400 of the 1000 announced bytes at
                                     // once; the next, at offset 400, hangs. The client therefore
                                     // has a head and part of a body when the silence begins.
                                     if (offset > 0) release.wait();
                                     return sink.write(std::string(400, 'a').data(), 400);
                                 });
    });
    server.start();
    auto c = client(1s);

    auto head = fetch(c, server.url("/no-head"));
    ASSERT_TRUE(head.error);
    // The same read limit ends both requests, and the flag is set in both. The text depends on how
    // far the response got: before the head it speaks of sending the request, after it of the
    // body.
    EXPECT_TRUE(head.error->timeout);
    EXPECT_EQ(head.error->text(), "error sending request for url (" + server.url("/no-head") + ")");

    auto body = fetch(c, server.url("/stall"));
    ASSERT_TRUE(body.error);
    EXPECT_TRUE(body.error->timeout);
    EXPECT_EQ(body.error->text(),
              "request or response body error for url (" + server.url("/stall") + ")");
    // Lets the waiting handlers return, so that the server can shut down.
    release.open();
}

TEST_F(HttpTest, ASlowButSteadyBodyHasNoOverallLimit) {
    HttpsServer server(pki.trusted_server());
    server.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](std::size_t offset, httplib::DataSink& sink) {
                                             // One byte is sent per call, so the offset counts
                                             // calls: six gaps of 500 ms make about 3 s in all,
                                             // against a read limit of 2 s that applies to each
                                             // gap.
                                             if (offset >= 6) {
                                                 sink.done();
                                                 return true;
                                             }
                                             // The pace of the body is what is tested: each gap is
                                             // well inside the read limit, the whole body well
                                             // beyond it.
                                             std::this_thread::sleep_for(500ms);
                                             return sink.write("x", 1);
                                         });
    });
    server.start();
    auto c = client(2s);
    auto r = fetch(c, server.url("/slow"));
    // The message is evaluated only when the expectation fails, and then there is an error to
    // read.
    EXPECT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.body, "xxxxxx");
}

// An image that arrives one byte a second, as a server at the end of a failing link may send it.
// The server side waits on `ended` between bytes, so that it lets go as soon as the test ends.
httplib::Server::Handler trickle(Gate& ended) {
    return [&ended](const httplib::Request&, httplib::Response& res) {
        // Announces 65536 bytes, which at one byte a second would take over 18 hours, so the
        // client's limit has to end it.
        res.set_content_provider(
            64 * 1024, "application/octet-stream",
            [&ended](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The first byte goes out at once. After that the wait doubles as the timer: if
                // the gate stays shut for a second the next byte follows, and if it opens,
                // returning false breaks the response off.
                if (offset > 0 && ended.wait(1s)) return false;
                return sink.write("i", 1);
            });
    };
}

// The low-speed limit of these tests: the standard rate over a short time, on the same path as
// the standard 30 s.
constexpr http::LowSpeedLimit kShortLowSpeed{.bytes_per_second = 1024, .time = 2s};

// With this limit 1024 * 2 = 2048 bytes must move within 2 s. The trickle moves two or three in
// that time, the steady body about 80 KiB.
TEST_F(HttpTest, ATrickleBelowTheLowSpeedLimitFailsAsTooSlowButASteadyBodyGoesOn) {
    Gate ended;
    HttpsServer server(pki.trusted_server());
    server.routes().Get("/trickle.bin", trickle(ended));
    // 40 KiB a second, for longer than the low-speed time: only a gap of two seconds between
    // blocks could bring it below the limit.
    const std::string block = pattern(4096);
    server.routes().Get("/steady.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](std::size_t offset, httplib::DataSink& sink) {
                                             // Thirty blocks have 29 pauses of 100 ms between
                                             // them, so the body takes at least 2.9 s and outlasts
                                             // the 2 s window.
                                             if (offset >= 30 * block.size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             if (offset > 0 && ended.wait(100ms)) return false;
                                             return sink.write(block.data(), block.size());
                                         });
    });
    server.start();
    // The read limit alone would never end the trickle: a byte comes every second.
    auto c = client(30s, kShortLowSpeed);

    // Taken before the task starts, so the time measured includes connecting and can only be
    // longer than the wait that the limit allowed.
    const auto started = std::chrono::steady_clock::now();
    // Spawned and joined with a time-out instead of going through fetch: if the limit did not
    // work, the test would fail after 60 s and not hang. An empty result means the task was still
    // running, an inner error that it ended without a value.
    auto r = runtime.spawn(get_body(c, server.url("/trickle.bin"), 1 << 20))
                 .join_for(60s);  // a hang guard
    ASSERT_TRUE(r && *r) << "the trickle was not ended";
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE((*r)->error);
    EXPECT_EQ((*r)->error->kind, http::Error::Kind::TooSlow) << (*r)->error->detail;
    EXPECT_EQ((*r)->error->text(),
              "transfer was too slow for url (" + server.url("/trickle.bin") + ")");
    EXPECT_GE(took, kShortLowSpeed.time) << "the limit allows its whole time";

    auto steady = fetch(c, server.url("/steady.bin"));
    EXPECT_FALSE(steady.error) << steady.error->text();
    EXPECT_EQ(steady.body.size(), 30 * block.size());
    ended.open();
}

TEST_F(HttpTest, ATransferPausedForItsReaderIsNotTooSlow) {
    // Has to be more than the client buffers for one transfer, or the transfer would finish during
    // the reader's absence and never pause.
    const std::string big = pattern(4 * 1024 * 1024);
    HttpsServer server(pki.trusted_server());
    server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    server.start();
    auto c = client(30s, kShortLowSpeed);

    auto job = [&]() -> rt::Async<std::string> {
        auto response = co_await c.get(server.url("/big"));
        if (!response) co_return response.error().text();
        auto first = co_await response->chunk();
        // Two layers: the outer one is empty-handed on an error, the inner one is empty at the end
        // of the body.
        if (!first || !*first) co_return "no first chunk";
        std::string body = as_text(**first);
        // The reader stays away for longer than the low-speed time: the transfer pauses once
        // its buffer is full, and that wait is the reader's, not the server's.
        co_await rt::sleep_for(2 * kShortLowSpeed.time);
        for (;;) {
            auto next = co_await response->chunk();
            if (!next) co_return next.error().text();
            if (!*next) break;
            body += as_text(**next);
        }
        // Compares the whole body, so bytes lost or repeated around the pause would show too.
        co_return body == big ? "whole" : "differs";
    };
    EXPECT_EQ(runtime.block_on(job()).value(), "whole");
}

TEST_F(HttpTest, AbortingTheTaskEndsItsTransferAtOnce) {
    Gate first_sent, aborted, disconnected;
    HttpsServer server(pki.trusted_server());
    server.routes().Get("/endless",
                        korvane::testing::endless_body(first_sent, aborted, disconnected));
    server.start();
    // Far longer than the 10 s waits below, so a task that ends within them was ended by the abort
    // and not by the read limit.
    auto c = client(60s);

    Gate got_chunk;
    auto job = [&]() -> rt::Async<void> {
        auto response = co_await c.get(server.url("/endless"));
        if (!response) co_return;
        auto first = co_await response->chunk();
        // Opened even when the chunk is an error, so the test goes on to its checks without
        // waiting in vain.
        got_chunk.open();
        // Waits for a chunk that the server holds back until the task is aborted.
        for (;;) {
            auto next = co_await response->chunk();
            if (!next || !*next) co_return;
        }
    };
    auto task = runtime.spawn(job());
    // Both sides have to report before the abort: the server that it has sent something, the task
    // that it has read it. The abort then meets a transfer in the middle of its body.
    ASSERT_TRUE(first_sent.wait(10s));
    ASSERT_TRUE(got_chunk.wait(10s));
    task.abort();
    auto end = task.join_for(10s);
    // The outer check says that the task ended in time, the inner one that it ended without a
    // value, and the last that the reason was the abort.
    ASSERT_TRUE(end);
    ASSERT_FALSE(*end);
    EXPECT_TRUE(end->error().aborted());
    // Opened only after the task has ended, so the server's part in the ending cannot be mistaken
    // for the abort's.
    aborted.open();
    EXPECT_TRUE(disconnected.wait(10s)) << "the server never saw the connection close";
}

TEST_F(HttpTest, TheStandardOptionsTrustTheGivenCaFile) {
    auto options = http::ClientOptions::standard(pki.ca_file());
    EXPECT_EQ(options.ca_file, pki.ca_file());
    EXPECT_EQ(http::BlockingOptions::standard(std::nullopt).ca_file, std::nullopt);
    EXPECT_EQ(options.connect_timeout, 15s);
    EXPECT_EQ(options.read_timeout, 30s);
    const http::LowSpeedLimit standard_low_speed{.bytes_per_second = 1024, .time = 30s};
    EXPECT_EQ(options.low_speed, standard_low_speed);
    EXPECT_EQ(http::BlockingOptions::standard(std::nullopt).low_speed, standard_low_speed);

    HttpsServer server(pki.trusted_server());
    server.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("trusted", "text/plain");
    });
    server.start();
    auto c = http::Client::create(options);
    ASSERT_TRUE(c);
    EXPECT_EQ(fetch(*c, server.url("/x")).body, "trusted");

    http::ClientOptions missing;
    // The file is read when the client is created, so a wrong path fails here and not at the first
    // request. No URL is involved yet, and the text has none.
    missing.ca_file = pki.folder() + "/absent.pem";
    auto bad = http::Client::create(missing);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "builder error");
}

// ---------------------------------------------------------------------------------------------
// The blocking client

class BlockingTest : public ::testing::Test {
  protected:
    // Registers the hanging route but does not start the server, so that each test can add its own
    // routes before it calls start().
    BlockingTest() : server(pki.trusted_server()) {
        server.routes().Post("/hang", [this](const httplib::Request&, httplib::Response& res) {
            // Counted and signalled before the wait: once `first_in` is open, the request is known
            // to have reached the handler and to be stuck there.
            ++entered;
            first_in.open();
            release.wait();
            res.status = 200;
        });
    }
    // Handlers blocked on the gate must end before the server stops.
    ~BlockingTest() override { release.open(); }

    // The time-out covers the whole request, unlike the read limit of the asynchronous fixture,
    // which covers one silence.
    http::BlockingClient client(std::chrono::milliseconds timeout = 30s) {
        http::BlockingOptions o;
        o.timeout = timeout;
        o.ca_file = pki.ca_file();
        auto c = http::BlockingClient::create(o);
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    using Result = std::optional<std::expected<http::PostResponse, http::Error>>;

    // The order matters: the server is built from the certificates, and its handler uses the gates
    // and the counter. Declared last, it is destroyed first, while they still exist.
    TestPki pki;
    Gate release, first_in;
    std::atomic<int> entered = 0;
    HttpsServer server;
};

TEST_F(BlockingTest, PostsJsonWithHeadersAndReturnsAnyStatus) {
    server.routes().Post("/collect", [](const httplib::Request& req, httplib::Response& res) {
        // The content type is not among the headers the test passes, so the client must add it
        // itself. Anything missing or altered turns the answer into 400, and the 202 below
        // therefore vouches for the request as a whole.
        if (req.get_header_value("Content-Type") != "application/json" ||
            req.get_header_value("x-faro-session-id") != "abc123" || req.body != R"({"a":1})") {
            res.status = 400;
            return;
        }
        res.status = 202;
        res.set_content("accepted", "text/plain");
    });
    server.routes().Post("/busy", [](const httplib::Request&, httplib::Response& res) {
        res.status = 429;
        res.set_content("slow down", "text/plain");
    });
    server.start();
    auto c = client();
    const http::Headers headers = {{"x-faro-session-id", "abc123"}};
    auto ok = c.post_json(server.url("/collect"), R"({"a":1})", headers);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->status, 202);
    EXPECT_EQ(ok->reason, "Accepted");
    EXPECT_EQ(ok->body, "accepted");

    auto busy = c.post_json(server.url("/busy"), "{}", headers);
    // A 429 is a result like any other: the call fails only when no complete response was had.
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 429);
    EXPECT_EQ(busy->body, "slow down");

    const std::string refused =
        "https://127.0.0.1:" + std::to_string(korvane::testing::closed_port()) + "/collect";
    auto gone = c.post_json(refused, "{}");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text_without_url(), "error sending request");
    EXPECT_EQ(c.post_json("file:///tmp/x", "{}").error().kind, http::Error::Kind::Builder);
}

TEST_F(BlockingTest, TheWholeRequestHasATimeLimit) {
    server.start();
    auto c = client(1s);
    // The handler does not answer until the fixture's destructor opens the gate, so the client's
    // limit of 1 s is what ends the call.
    auto r = c.post_json(server.url("/hang"), "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().timeout);
}

TEST_F(BlockingTest, AResponseTrickledBelowTheLowSpeedLimitFailsAsTooSlow) {
    Gate ended;
    server.routes().Post("/trickle", trickle(ended));
    server.start();
    http::BlockingOptions o;
    o.timeout = 120s;  // far beyond the low-speed time
    o.low_speed = kShortLowSpeed;
    o.ca_file = pki.ca_file();
    auto c = http::BlockingClient::create(o);
    ASSERT_TRUE(c);

    const auto started = std::chrono::steady_clock::now();
    auto r = c->post_json(server.url("/trickle"), "{}");
    const auto took = std::chrono::steady_clock::now() - started;
    // Opened before the assertions on the result, so the provider stops waiting even when one of
    // them leaves the test.
    ended.open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::Error::Kind::TooSlow) << r.error().detail;
    EXPECT_EQ(r.error().text(), "transfer was too slow for url (" + server.url("/trickle") + ")");
    EXPECT_GE(took, kShortLowSpeed.time);
    EXPECT_LT(took, o.timeout) << "ended by the low-speed limit, not the request's";
}

TEST_F(BlockingTest, AStopRequestEndsARequestInFlightAtOnce) {
    server.start();
    auto c = client(60s);
    std::stop_source stop;
    Result result;
    // post_json blocks its caller, so it runs on a thread of its own while the test's thread asks
    // it to stop.
    std::thread poster(
        [&] { result = c.post_json(server.url("/hang"), "{}", {}, stop.get_token()); });
    // Without this wait the stop could come before the request was sent, and the test would not
    // cover one in flight.
    ASSERT_TRUE(first_in.wait(10s));
    stop.request_stop();
    // Joining also makes it sound to read `result` without a lock, as the other thread's write is
    // complete by then.
    poster.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(result->error().aborted);
    // The stop belonged to that request only.
    EXPECT_EQ(c.post_json(server.url("/missing"), "{}").value().status, 404);
}

TEST_F(BlockingTest, AbortEndsARequestInFlightAndEveryLaterOne) {
    server.start();
    auto c = client(60s);
    Result result;
    std::thread poster([&] { result = c.post_json(server.url("/hang"), "{}"); });
    ASSERT_TRUE(first_in.wait(10s));
    // Acts on the client and not on a single request, so unlike a stop token it has a lasting
    // effect.
    c.abort();
    poster.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(result->error().aborted);

    // Goes to the hanging route on purpose: if it were sent, it would raise the counter and then
    // block for up to 60 s.
    auto later = c.post_json(server.url("/hang"), "{}");
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().aborted);
    // The one entry is the first request, counted before the abort.
    EXPECT_EQ(entered.load(), 1) << "a request after abort must not reach the server";
}

}  // namespace
