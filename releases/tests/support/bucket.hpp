#pragma once
// A release bucket on a loopback HTTPS server: documents put at paths, every request counted.
// Tests may add routes of their own before `start()`; every other path is served from the
// documents (404 when there is none).

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http_test_server.hpp"
#include "korvane/net/http.hpp"

namespace korvane::testing {

class Bucket {
  public:
    Bucket() : server_(pki_.trusted_server()) {}
    // The server stops first: a request still being answered must not find the documents gone.
    // A trickle still being served ends with it.
    ~Bucket() {
        stopping_ = true;
        server_.stop();
    }
    Bucket(const Bucket&) = delete;
    Bucket& operator=(const Bucket&) = delete;

    httplib::Server& routes() { return server_.routes(); }

    void start() {
        server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            auto it = docs_.find(req.path);
            if (it == docs_.end()) {
                res.status = 404;
                return;
            }
            res.status = it->second.status;
            res.set_content(it->second.body, "application/json");
        });
        server_.start();
    }

    // Serves `body` at `path` a byte at a time, one every `pause`, until the bucket stops; a
    // route of the test's own, so before `start()`.
    void trickle(const std::string& path, std::string body, std::chrono::milliseconds pause) {
        server_.routes().Get(path, [this, body = std::move(body), pause](const httplib::Request&,
                                                                         httplib::Response& res) {
            res.set_content_provider(
                body.size(), "application/octet-stream",
                [this, body, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    constexpr std::chrono::milliseconds kSlice(50);
                    for (std::chrono::milliseconds waited(0); waited < pause && !stopping_;
                         waited += kSlice) {
                        std::this_thread::sleep_for(std::min(kSlice, pause - waited));
                    }
                    if (stopping_) return false;
                    sink.write(body.data() + offset, 1);
                    return true;
                });
        });
    }

    void put(const std::string& path, std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        docs_[path] = Doc{status, std::move(body)};
    }

    std::string base() const { return server_.base(); }
    std::string url(const std::string& path) const { return server_.url(path); }
    std::size_t requests(const std::string& path) const { return server_.requests(path); }
    std::size_t total_requests() const { return server_.total_requests(); }
    const TestPki& pki() const { return pki_; }

    http::Client client(std::chrono::milliseconds read_timeout = std::chrono::seconds(30)) const {
        http::ClientOptions o;
        o.read_timeout = read_timeout;
        o.ca_file = pki_.ca_file();
        return http::Client::create(o).value();
    }

  private:
    struct Doc {
        int status = 200;
        std::string body;
    };

    TestPki pki_;
    std::atomic<bool> stopping_{false};
    HttpsServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Doc> docs_;
};

// A schema-3 firmware manifest.
struct ManifestDoc {
    std::string version;
    int hardware = 1;
    int protocol = 1;
    std::optional<std::string> requires_firmware;
    std::optional<std::string> bridge;
    std::string href = "https://bucket.example/image.bin";

    std::string json() const {
        std::string extra;
        if (requires_firmware)
            extra += fmt::format(R"(,"requires":{{"firmware":"{}"}})", *requires_firmware);
        if (bridge) extra += fmt::format(R"(,"bridge":"{}")", *bridge);
        return fmt::format(
            R"({{"schemaVersion":3,"version":"{}","protocolVersion":{},"hardwareRevision":{},)"
            R"("image":{{"href":"{}","sha256":null}}{}}})",
            version, protocol, hardware, href, extra);
    }
};

}  // namespace korvane::testing
