#include "http_test_server.hpp"

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

// httplib is a prebuilt library without thread-sanitizer instrumentation: its own
// synchronisation (atomics, guards of function-local statics) is invisible to the sanitizer, so
// its worker threads seem to race on its internal data. Reports through its frames are dropped.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}

namespace korvane::testing {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Servers write to connections that clients may close at any time.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) {
    ::closesocket(s);
}
// Windows has no SIGPIPE; its sockets need starting instead.
void ignore_sigpipe() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) {
    ::close(s);
}
void ignore_sigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
}
#endif

struct Key {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ~Key() { EVP_PKEY_free(k); }
};

struct Cert {
    X509* x = X509_new();
    ~Cert() { X509_free(x); }
};

void add_extension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    check(e != nullptr, "extension");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null).
void make_cert(Cert& cert, const Key& key, const char* cn, const Cert* issuer,
               const Key* issuer_key, bool ca, long serial) {
    X509* x = cert.x;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
    X509_set_pubkey(x, key.k);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->x : x, x, nullptr, nullptr, 0);
    add_extension(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(x, &ctx, NID_key_usage,
                  ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_extension(x, &ctx, NID_subject_key_identifier, "hash");
    add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    if (!ca) {
        add_extension(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    }
    check(X509_sign(x, issuer_key ? issuer_key->k : key.k, EVP_sha256()) > 0, "sign");
}

void write_cert(const std::string& path, const Cert& cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "write");
    PEM_write_X509(f, cert.x);
    std::fclose(f);
}

void write_key(const std::string& path, const Key& key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "write");
    PEM_write_PrivateKey(f, key.k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

// An authority and one server certificate it signed, written as <prefix>-ca.pem,
// <prefix>-server.pem and <prefix>-server.key.
CertFiles make_authority(const std::string& dir, const std::string& prefix, std::string& ca_file,
                         long serial) {
    Key ca_key, server_key;
    check(ca_key.k != nullptr && server_key.k != nullptr, "key");
    Cert ca, server;
    const std::string ca_name = "Korvane test authority " + prefix;
    make_cert(ca, ca_key, ca_name.c_str(), nullptr, nullptr, true, serial);
    make_cert(server, server_key, "127.0.0.1", &ca, &ca_key, false, serial + 1);
    ca_file = dir + "/" + prefix + "-ca.pem";
    CertFiles files{dir + "/" + prefix + "-server.pem", dir + "/" + prefix + "-server.key"};
    write_cert(ca_file, ca);
    write_cert(files.cert, server);
    write_key(files.key, server_key);
    return files;
}

std::string make_temp_dir() {
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto dir = std::filesystem::temp_directory_path() / fmt::format("korvane-pki-{:08x}", random());
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) return dir.string();
    }
    check(false, "a temporary folder");
    return {};
#else
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-pki-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return pattern;
#endif
}

Socket listen_loopback(int& port) {
    ignore_sigpipe();
#ifdef _WIN32
    Socket fd = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    Socket fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    check(fd != kNoSocket, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
#ifdef _WIN32
    int len = sizeof addr;
#else
    socklen_t len = sizeof addr;
#endif
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

TestPki::TestPki() : dir_(make_temp_dir()) {
    trusted_ = make_authority(dir_, "trusted", ca_file_, 1);
    std::string other_ca;
    untrusted_ = make_authority(dir_, "untrusted", other_ca, 100);
}

TestPki::~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// ---------------------------------------------------------------------------------------------

void Gate::open() {
    // Notified under the lock: a waiter that returns may destroy the gate at once.
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
}

bool Gate::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

httplib::Server::Handler endless_body(Gate& first_sent, Gate& resume, Gate& gone) {
    Gate* sent = &first_sent;
    Gate* go_on = &resume;
    Gate* left = &gone;
    return [=](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            64 << 20, "application/octet-stream",
            [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                const std::string block(64 * 1024, 'e');
                if (offset == 0) {
                    sent->open();
                    // A client that goes while the first block is still being written (it may
                    // have had enough of it already) ends the body here.
                    if (!sink.write(block.data(), block.size())) {
                        left->open();
                        return false;
                    }
                    return true;
                }
                go_on->wait();
                for (int i = 0; i < 1000; ++i) {
                    if (!sink.is_writable() || !sink.write(block.data(), block.size())) {
                        left->open();
                        return false;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return false;
            });
    };
}

// ---------------------------------------------------------------------------------------------

HttpsServer::HttpsServer(const CertFiles& files) : server_(files.cert.c_str(), files.key.c_str()) {
    ignore_sigpipe();
    check(server_.is_valid(), "server certificate");
    // An idle connection that a client keeps open holds stop() until the server gives up on it.
    server_.set_keep_alive_timeout(1);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        ++counts_[req.path];
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

HttpsServer::~HttpsServer() {
    stop();
}

void HttpsServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    check(port_ > 0, "bind");
    // The socket listens from here on; connections wait in its backlog until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The server gives no sign of its loop starting, and stop() does nothing to a loop that has
    // not started yet, which would then run for ever: wait here until it runs.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server_.is_running() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    check(server_.is_running(), "listen");
}

void HttpsServer::stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
}

std::string HttpsServer::base() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string HttpsServer::url(std::string_view path) const {
    return base() + std::string(path);
}

std::size_t HttpsServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

std::size_t HttpsServer::total_requests() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [path, count] : counts_) n += count;
    return n;
}

// ---------------------------------------------------------------------------------------------

RawTlsServer::RawTlsServer(const CertFiles& files, Respond respond) : respond_(std::move(respond)) {
    ignore_sigpipe();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "context");
    check(SSL_CTX_use_certificate_file(ctx, files.cert.c_str(), SSL_FILETYPE_PEM) == 1, "cert");
    check(SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) == 1, "key");
    ctx_ = ctx;
    Socket listener = listen_loopback(port_);
    listener_ = static_cast<std::intptr_t>(listener);
    check(::listen(listener, 16) == 0, "listen");
    thread_ = std::thread([this] { run(); });
}

RawTlsServer::~RawTlsServer() {
    // A connection of our own wakes the accept, which then sees the server stopping.
    stopping_ = true;
    int ignored_port = port_;
#ifdef _WIN32
    Socket wake = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    Socket wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(ignored_port));
    [[maybe_unused]] int c = ::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    thread_.join();
    close_socket(wake);
    close_socket(static_cast<Socket>(listener_));
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string RawTlsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t RawTlsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void RawTlsServer::run() {
    for (;;) {
#ifdef _WIN32
        Socket fd = ::accept(static_cast<Socket>(listener_), nullptr, nullptr);
#else
        Socket fd = ::accept4(static_cast<Socket>(listener_), nullptr, nullptr, SOCK_CLOEXEC);
#endif
        if (stopping_) {
            if (fd != kNoSocket) close_socket(fd);
            return;
        }
        if (fd == kNoSocket) continue;
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, static_cast<int>(fd));
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            if (head.find("\r\n\r\n") != std::string::npos) {
                {
                    std::lock_guard lock(mutex_);
                    ++requests_;
                }
                const std::string out = respond_(head);
                std::size_t at = 0;
                while (at < out.size()) {
                    int n = SSL_write(ssl, out.data() + at, static_cast<int>(out.size() - at));
                    if (n <= 0) break;
                    at += static_cast<std::size_t>(n);
                }
                SSL_shutdown(ssl);
            }
        }
        ERR_clear_error();
        SSL_free(ssl);
        close_socket(fd);
    }
}

PlainHttpServer::PlainHttpServer(std::string body) {
    server_.Get(".*",
                [this, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
                    ++requests_;
                    res.set_content(body, "application/octet-stream");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from here on; connections wait until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

PlainHttpServer::~PlainHttpServer() {
    server_.stop();
    thread_.join();
}

std::string PlainHttpServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

int closed_port() {
    int port = 0;
    close_socket(listen_loopback(port));
    return port;
}

}  // namespace korvane::testing
