#pragma once
// A release bucket on a loopback HTTPS server: documents put at paths, every request counted.
// Tests may add routes of their own before `start()`; every other path is served from the
// documents (404 when there is none).

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "http_test_server.hpp"
#include "korvane/net/http.hpp"

namespace korvane::testing {

class Bucket {
  public:
    Bucket() : server_(pki_.trusted_server()) {}
    // The server stops first: a request still being answered must not find the documents gone.
    ~Bucket() { server_.stop(); }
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
