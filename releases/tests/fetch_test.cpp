#include "korvane/releases/fetch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bucket.hpp"
#include "korvane/releases/latest.hpp"

namespace {

namespace http = korvane::http;
namespace rt = korvane::rt;
using namespace korvane::releases;
using namespace std::chrono_literals;
using korvane::testing::Bucket;
using korvane::testing::Gate;
using korvane::testing::RawTlsServer;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const http::Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(ManifestUrls, AreTheBaseASlashAndThePath) {
    const std::string base = "https://bucket.example";
    EXPECT_EQ(manifest_url(Channel::Stable, base), base + "/korvane/manifest.json");
    EXPECT_EQ(manifest_url(Channel::Beta, base), base + "/korvane/beta/manifest.json");
    EXPECT_EQ(manifest_url(Channel::Nightly, base), base + "/korvane/nightly/manifest.json");
    EXPECT_EQ(app_manifest_url(base), base + "/korvane-app/latest.json");
    EXPECT_EQ(driver_manifest_url(base), base + "/korvane-j2534/latest.json");
    EXPECT_EQ(driver_manifest_url("https://127.0.0.1:8443"),
              "https://127.0.0.1:8443/korvane-j2534/latest.json");
}

TEST(Digest, Sha256AndItsComparison) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(sha256_hex(bytes("abc")), abc);
    Sha256 pieces;
    pieces.update(bytes("a"));
    pieces.update(bytes(""));
    pieces.update(bytes("bc"));
    EXPECT_EQ(pieces.finish(), abc);
    std::string upper = abc;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::optional<std::string> digest;
        bool corrupt;
    };
    const std::vector<Case> cases = {
        {abc, false},
        {upper, false},
        {std::nullopt, false},  // an image without a digest is not checked
        {abc.substr(0, 63), true},
        {" " + abc, true},
        {abc + " ", true},
        {"sha256:" + abc, true},
        {std::string(64, '0'), true},
        {"", true},
    };
    for (const Case& c : cases) {
        Image image{.href = "h", .sha256 = c.digest};
        EXPECT_EQ(image.is_corrupt(bytes("abc")), c.corrupt) << c.digest.value_or("(none)");
        if (c.digest) {
            EXPECT_EQ((Download{"h", *c.digest}).is_corrupt(bytes("abc")), c.corrupt);
        }
    }
}

// 900 bytes in chunks of 300, without an announced length.
void unsized_body(const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= 900) {
                                             sink.done();
                                             return true;
                                         }
                                         return sink.write(std::string(300, 'u').data(), 300);
                                     });
}

class Fetching : public ::testing::Test {
  protected:
    template <typename T>
    T run(rt::Async<T> op) {
        auto r = runtime.block_on(std::move(op));
        EXPECT_TRUE(r);
        return std::move(*r);
    }

    // What http_get answers, in words.
    std::string get(const std::string& path) {
        auto r = run(http_get(bucket.client(), bucket.url(path)));
        if (!r) return "error: " + r.error().text();
        if (!*r) return "not published";
        return "body: " + text_of(**r);
    }

    Bucket bucket;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

TEST_F(Fetching, ManifestStatusesAndBodies) {
    bucket.start();
    bucket.put("/ok", R"({"a":1})");
    bucket.put("/empty", "");
    bucket.put("/forbidden", "refused", 403);
    const std::vector<std::pair<int, std::string>> failing = {
        {401, "HTTP status client error (401 Unauthorized)"},
        {410, "HTTP status client error (410 Gone)"},
        {429, "HTTP status client error (429 Too Many Requests)"},
        {500, "HTTP status server error (500 Internal Server Error)"},
    };
    EXPECT_EQ(get("/ok"), R"(body: {"a":1})");
    EXPECT_EQ(get("/empty"), "body: ");
    EXPECT_EQ(get("/forbidden"), "not published");
    EXPECT_EQ(get("/absent"), "not published");
    for (const auto& [status, text] : failing) {
        const std::string path = "/status/" + std::to_string(status);
        bucket.put(path, "x", status);
        EXPECT_EQ(get(path), "error: " + text + " for url (" + bucket.url(path) + ")");
    }
}

TEST_F(Fetching, ProgressIsTheFractionOfTheAnnouncedLengthAfterEachChunk) {
    // The server sends each chunk only once the client has reported the one before, so the
    // chunks arrive as they were sent.
    std::array<Gate, 2> reported;
    const std::array<std::size_t, 3> sizes = {400, 400, 200};
    bucket.routes().Get("/paced", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            1000, "application/octet-stream",
            [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                const std::size_t index = offset == 0 ? 0 : offset == 400 ? 1 : 2;
                if (index > 0 && !reported[index - 1].wait(10s)) return false;
                const std::string chunk(sizes[index], static_cast<char>('a' + index));
                return sink.write(chunk.data(), chunk.size());
            });
    });
    bucket.routes().Get("/unsized", unsized_body);
    bucket.routes().Get("/zero", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("", "application/octet-stream");
    });
    bucket.start();

    std::vector<float> seen;
    ProgressSink sink = [&](float f) {
        seen.push_back(f);
        if (seen.size() <= reported.size()) reported[seen.size() - 1].open();
    };
    auto body = run(download(bucket.client(), bucket.url("/paced"), sink));
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(text_of(*body),
              std::string(400, 'a') + std::string(400, 'b') + std::string(200, 'c'));
    EXPECT_EQ(seen, (std::vector<float>{0.4f, 0.8f, 1.0f}));

    seen.clear();
    body = run(download(bucket.client(), bucket.url("/unsized"), sink));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 900u);
    body = run(download(bucket.client(), bucket.url("/zero"), sink));
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->empty());
    EXPECT_TRUE(seen.empty()) << "no progress without an announced length";
}

TEST_F(Fetching, ImagesAreCheckedAgainstTheirDigest) {
    bucket.put("/image.bin", "abc");
    bucket.start();
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = abc;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    auto fetch = [&](std::optional<std::string> digest, std::string href) {
        Image image{.href = std::move(href), .sha256 = std::move(digest)};
        auto r = run(download_image(bucket.client(), std::move(image), ProgressSink()));
        return r ? "bytes: " + text_of(*r) : "error: " + r.error().text();
    };
    const std::string url = bucket.url("/image.bin");
    EXPECT_EQ(fetch(upper, url), "bytes: abc");
    EXPECT_EQ(fetch(std::nullopt, url), "bytes: abc");
    EXPECT_EQ(fetch(abc.substr(0, 63), url),
              "error: The downloaded firmware is corrupt (SHA-256 mismatch)");
    EXPECT_EQ(fetch(abc, bucket.url("/absent.bin")),
              "error: HTTP status client error (404 Not Found) for url (" +
                  bucket.url("/absent.bin") + ")");
    // A manifest's href is outside input: nothing but http and https is read.
    EXPECT_EQ(fetch(std::nullopt, "file:///etc/passwd"),
              "error: builder error for url (file:///etc/passwd)");
}

TEST_F(Fetching, DownloadFailuresCarryTheClientsText) {
    // Shared with the stalled answer, which the bucket's thread may still be leaving after the
    // test's body ended.
    auto release = std::make_shared<Gate>();
    bucket.routes().Get("/stall", [release](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            100, "application/octet-stream",
            [release](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset > 0) release->wait();
                return sink.write(std::string(50, 's').data(), 50);
            });
    });
    bucket.start();
    RawTlsServer raw(bucket.pki().trusted_server(), [](const std::string& head) -> std::string {
        if (head.starts_with("GET /huge ")) {
            return "HTTP/1.1 200 OK\r\nContent-Length: 34359738368\r\n\r\nabc";
        }
        return "HTTP/1.1 503 Slow Down\r\nContent-Length: 0\r\n\r\n";
    });
    korvane::testing::HttpsServer untrusted(bucket.pki().untrusted_server());
    untrusted.start();

    auto fail = [&](std::string url, std::chrono::milliseconds read_limit = 30s) {
        Image image{.href = std::move(url)};
        auto r = run(download_image(bucket.client(read_limit), std::move(image), ProgressSink()));
        return r ? std::string("no error") : r.error().text();
    };
    EXPECT_EQ(fail(raw.url("/busy")),
              "HTTP status server error (503 Slow Down) for url (" + raw.url("/busy") + ")");
    EXPECT_EQ(fail(raw.url("/huge")),
              "response body is larger than 32 MiB for url (" + raw.url("/huge") + ")");
    const std::string refused =
        "https://127.0.0.1:" + std::to_string(korvane::testing::closed_port()) + "/i.bin";
    EXPECT_EQ(fail(refused), "error sending request for url (" + refused + ")");
    EXPECT_EQ(fail(untrusted.url("/i.bin")),
              "error sending request for url (" + untrusted.url("/i.bin") + ")");
    EXPECT_EQ(untrusted.total_requests(), 0u);
    EXPECT_EQ(fail(bucket.url("/stall"), 1s),
              "request or response body error for url (" + bucket.url("/stall") + ")");
    release->open();
}

TEST_F(Fetching, ACancelledDownloadStopsPromptly) {
    Gate started, aborted, disconnected;
    bucket.routes().Get("/installer.msi",
                        korvane::testing::endless_body(started, aborted, disconnected));
    bucket.start();
    Gate progressed;
    ProgressSink sink = [&](float) { progressed.open(); };
    auto task = runtime.spawn(download(bucket.client(60s), bucket.url("/installer.msi"), sink));
    ASSERT_TRUE(progressed.wait(10s));
    task.abort();
    auto end = task.join_for(10s);
    ASSERT_TRUE(end) << "the download did not stop";
    ASSERT_FALSE(*end);
    EXPECT_TRUE(end->error().aborted());
    aborted.open();
    EXPECT_TRUE(disconnected.wait(10s)) << "the server never saw the connection close";
}

TEST_F(Fetching, LatestManifests) {
    bucket.put("/korvane-j2534/latest.json",
               R"({"schemaVersion":1,"version":"1.4.2","installer":["https://b/d.msi","00"]})");
    bucket.put("/korvane-app/latest.json", "<!DOCTYPE html>");
    bucket.start();
    auto client = bucket.client();

    auto driver = run(fetch_latest<DriverRelease>(client, driver_manifest_url(bucket.base()),
                                                  parse_driver_manifest));
    ASSERT_TRUE(driver && *driver);
    EXPECT_EQ((*driver)->version, "1.4.2");
    EXPECT_EQ((*driver)->installer.href, "https://b/d.msi");

    auto app =
        run(fetch_latest<AppRelease>(client, app_manifest_url(bucket.base()), parse_app_manifest));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().text(),
              "The manifest is not in the expected format: expected value at line 1 column 1");

    auto none =
        run(fetch_latest<AppRelease>(client, bucket.url("/nothing.json"), parse_app_manifest));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    bucket.put("/down.json", "", 500);
    auto down = run(fetch_latest<AppRelease>(client, bucket.url("/down.json"), parse_app_manifest));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().text(),
              "HTTP status server error (500 Internal Server Error) for url (" +
                  bucket.url("/down.json") + ")");
}

}  // namespace

namespace {

// Keeps what a streamed download hands over, stopping once it holds `stop_after` bytes.
struct Collector {
    std::string body;
    std::size_t chunks = 0;
    std::size_t stop_after = SIZE_MAX;

    ChunkSink sink() {
        return [this](http::Bytes chunk) -> rt::Async<bool> {
            body.append(chunk.begin(), chunk.end());
            ++chunks;
            co_return body.size() < stop_after;
        };
    }
};

}  // namespace

TEST_F(Fetching, StreamedDownloadsHandEachChunkOverAsItArrives) {
    const std::string large(3u << 20, 'x');
    bucket.put("/installer.msi", large);
    bucket.routes().Get("/unsized", unsized_body);
    bucket.start();

    std::vector<float> seen;
    ProgressSink progress = [&](float f) { seen.push_back(f); };
    Collector all;
    auto done =
        run(download_to(bucket.client(), bucket.url("/installer.msi"), all.sink(), progress));
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_TRUE(*done);
    EXPECT_EQ(all.body, large);
    EXPECT_GT(all.chunks, 1u) << "the body came whole, not streamed";
    ASSERT_EQ(seen.size(), all.chunks);
    EXPECT_EQ(seen.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    seen.clear();
    Collector unsized;
    done = run(download_to(bucket.client(), bucket.url("/unsized"), unsized.sink(), progress));
    ASSERT_TRUE(done.has_value() && *done);
    EXPECT_EQ(unsized.body, std::string(900, 'u'));
    EXPECT_TRUE(seen.empty()) << "no progress without an announced length";

    Collector stopping;
    stopping.stop_after = 1;
    done = run(download_to(bucket.client(), bucket.url("/installer.msi"), stopping.sink(), {}));
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(*done);
    EXPECT_EQ(stopping.chunks, 1u);

    Collector limited;
    done = run(
        download_to(bucket.client(), bucket.url("/installer.msi"), limited.sink(), {}, 1u << 20));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, http::Error::Kind::TooLarge);
    EXPECT_LE(limited.body.size(), 1u << 20);

    Collector missing;
    done = run(download_to(bucket.client(), bucket.url("/absent.msi"), missing.sink(), {}));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), "HTTP status client error (404 Not Found) for url (" +
                                       bucket.url("/absent.msi") + ")");
    EXPECT_TRUE(missing.body.empty());
}
