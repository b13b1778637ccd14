#pragma once
// Loopback HTTPS servers for tests: a certificate authority and server certificates made at
// test time with OpenSSL, an httplib server on 127.0.0.1 that counts the requests it sees, and a
// raw TLS server that answers with exactly the bytes a test gives (for status lines and heads
// that httplib would not send). Clients trust the test authority through their CA setting.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace korvane::testing {

struct CertFiles {
    std::string cert;  // PEM
    std::string key;   // PEM
};

// A temporary folder holding two certificate authorities and a server certificate of each for
// 127.0.0.1 and localhost; only the first authority's file is meant to be trusted.
class TestPki {
  public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& ca_file() const { return ca_file_; }
    const CertFiles& trusted_server() const { return trusted_; }
    const CertFiles& untrusted_server() const { return untrusted_; }
    const std::string& folder() const { return dir_; }

  private:
    std::string dir_;
    std::string ca_file_;
    CertFiles trusted_;
    CertFiles untrusted_;
};

// A latch that handlers wait on until a test opens it (or the server goes away).
class Gate {
  public:
    void open();
    // Waits until opened; false when `limit` passed first.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool is_open() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A handler whose body never ends: it announces 64 MiB, sends one block (opening `first_sent`),
// waits until `resume` opens, then keeps writing until the client's side of the connection is
// gone, which opens `gone`. For tests that a cancelled transfer really closes its connection.
httplib::Server::Handler endless_body(Gate& first_sent, Gate& resume, Gate& gone);

// An httplib HTTPS server on 127.0.0.1 and a free port. Register routes with `routes()`, then
// `start()`. Every request is counted by path before it is handled.
class HttpsServer {
  public:
    explicit HttpsServer(const CertFiles& files);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    httplib::Server& routes() { return server_; }
    void start();
    void stop();

    int port() const { return port_; }
    std::string base() const;                      // "https://127.0.0.1:<port>"
    std::string url(std::string_view path) const;  // base and path
    std::size_t requests(const std::string& path) const;
    std::size_t total_requests() const;

  private:
    httplib::SSLServer server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> counts_;
};

// A TLS server on 127.0.0.1 that reads each request head and writes back what `respond` gives
// for it, then closes the connection. `respond` runs on the server's thread and may block.
class RawTlsServer {
  public:
    using Respond = std::function<std::string(const std::string& request_head)>;

    RawTlsServer(const CertFiles& files, Respond respond);
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer&) = delete;
    RawTlsServer& operator=(const RawTlsServer&) = delete;

    std::string url(std::string_view path) const;
    std::size_t requests() const;

  private:
    void run();

    Respond respond_;
    void* ctx_ = nullptr;  // SSL_CTX
    std::intptr_t listener_ = -1;  // a descriptor, or a Windows SOCKET
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::size_t requests_ = 0;
};

// A plain http server (no TLS) on 127.0.0.1 that answers every GET with `body` and counts the
// requests: what an https-only client must never reach.
class PlainHttpServer {
  public:
    explicit PlainHttpServer(std::string body);
    ~PlainHttpServer();
    PlainHttpServer(const PlainHttpServer&) = delete;
    PlainHttpServer& operator=(const PlainHttpServer&) = delete;

    std::string url(std::string_view path) const;  // "http://127.0.0.1:<port>" and the path
    int requests() const { return requests_.load(); }

  private:
    httplib::Server server_;
    std::atomic<int> requests_{0};
    int port_ = -1;
    std::thread thread_;
};

// A loopback port on which nothing listens.
int closed_port();

}  // namespace korvane::testing
