#pragma once
// A Faro collector on loopback for tests: a real HTTPS server (with a certificate authority made
// at test time) that keeps every POST it receives and answers with the statuses a test scripts,
// 200 once the script is used up. It can also hold every request without ever answering.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_server.hpp"
#include "korvane/net/http.hpp"
#include "korvane/core/json.hpp"

namespace korvane::testing {

// The application key in every test collector URL.
inline constexpr std::string_view kTestAppKey = "0123456789abcdef0123456789abcdef";

struct CollectorRequest {
    std::string path;
    std::string content_type;
    std::string session_header;  // x-faro-session-id
    std::string body;

    // The body's log messages or span names, in order.
    std::vector<std::string> log_messages() const;
    std::vector<std::string> span_names() const;
    std::size_t resource_spans() const;
};

class Collector {
  public:
    Collector();
    ~Collector();

    // The collector's ingestion URL (https, 127.0.0.1, "/collect/" and the key).
    std::string url() const;
    // Blocking-client options that trust the test authority.
    http::BlockingOptions client_options() const;

    // Statuses for the next requests, in order; each may come with a body.
    void respond_with(std::vector<std::uint16_t> statuses, std::string body = "");
    // From now on every request is held until the collector goes away.
    void never_answer();

    std::vector<CollectorRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `n` requests arrived (false after `limit`, a hang guard).
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  private:
    TestPki pki_;
    HttpsServer server_;
    Gate release_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<CollectorRequest> requests_;
    std::deque<std::uint16_t> statuses_;
    std::string body_;
    bool hold_ = false;
};

}  // namespace korvane::testing
