// Download and SHA-256 check of a 64 MiB image over loopback HTTPS, beside `curl -o /dev/null`
// plus `sha256sum` of the same file from the same server in the same run.
//
// The server runs in a child process, so that this process's peak memory is the client's own.
// Goals: at least 0.8 of the reference throughput; peak memory at most the body plus 16 MiB.

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "http_test_server.hpp"
#include "korvane/core/bytes.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/fetch.hpp"
#include "korvane/releases/latest.hpp"

extern char** environ;

namespace {

namespace http = korvane::http;
namespace rt = korvane::rt;
namespace releases = korvane::releases;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodySize = 64u << 20;
constexpr int kRounds = 5;

// Writes the body to `path` a slice at a time (so that this process never holds it before the
// measurement) and gives its SHA-256 digest.
std::string write_body(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::string slice(1 << 20, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t done = 0; done < kBodySize; done += slice.size()) {
        for (std::size_t i = 0; i < slice.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            for (std::size_t k = 0; k < 8; ++k) slice[i + k] = static_cast<char>(x >> (8 * k));
        }
        out.write(slice.data(), std::streamsize(slice.size()));
        EVP_DigestUpdate(md, slice.data(), slice.size());
    }
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, digest, &n);
    EVP_MD_CTX_free(md);
    return korvane::bytes::hex(digest);
}

// Serves `path` at /image.bin from a child process; returns its pid and writes its port.
pid_t serve(const korvane::testing::CertFiles& cert, const std::string& path, int& port) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::ifstream in(path, std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        korvane::testing::HttpsServer server(cert);
        server.routes().Get("/image.bin", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                body.size(), "application/octet-stream",
                [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 20));
                });
        });
        server.start();
        int p = server.port();
        [[maybe_unused]] auto n = write(fds[1], &p, sizeof p);
        close(fds[1]);
        pause();  // until the parent ends us
        _exit(0);
    }
    close(fds[1]);
    [[maybe_unused]] auto n = read(fds[0], &port, sizeof port);
    close(fds[0]);
    return pid;
}

// Runs a program to its end; false when it failed.
bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main() {
    korvane::testing::TestPki pki;
    const std::string file = pki.folder() + "/image.bin";
    const std::string digest = write_body(file);
    int port = 0;
    pid_t server = serve(pki.trusted_server(), file, port);
    if (server <= 0 || port <= 0) {
        fmt::print(stderr, "could not start the server\n");
        return 1;
    }
    const std::string url = fmt::format("https://127.0.0.1:{}/image.bin", port);

    // The reference: curl's download to /dev/null, then sha256sum of the same file.
    double reference = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        bool ok = run({"curl", "-sS", "--fail", "--cacert", pki.ca_file(), "-o", "/dev/null", url});
        auto t1 = Clock::now();
        ok = ok && run({"sha256sum", file});
        auto t2 = Clock::now();
        if (!ok) {
            fmt::print(stderr, "the reference run failed\n");
            kill(server, SIGTERM);
            return 1;
        }
        reference = std::min(reference, seconds(t1 - t0) + seconds(t2 - t1));
    }

    http::ClientOptions options;
    options.ca_file = pki.ca_file();
    auto client = http::Client::create(options).value();
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    const long rss_before = peak_rss_kib();
    double ours = 1e9;
    bool all_ok = true;
    // 64 MiB is beyond a firmware image's limit: this is the installer's road (the driver's
    // download and its digest check), the same client and the same buffer.
    const releases::Download installer{url, digest};
    // The bytes stay inside the task, as in the application's install task (a joined task's
    // result is copied out of it).
    auto round = [&]() -> rt::Async<std::string> {
        auto body = co_await releases::download(client, url, releases::ProgressSink());
        if (!body) co_return body.error().text();
        if (body->size() != kBodySize || installer.is_corrupt(*body)) co_return "wrong body";
        co_return std::string();
    };
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        auto r = runtime.block_on(round());
        auto t1 = Clock::now();
        if (!r || !r->empty()) {
            all_ok = false;
            fmt::print(stderr, "download failed: {}\n", r ? *r : "task");
            break;
        }
        ours = std::min(ours, seconds(t1 - t0));
    }
    const long rss_peak = peak_rss_kib();
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (!all_ok) return 1;

    const double mib = double(kBodySize) / (1 << 20);
    const double ratio = reference / ours;
    const double growth_mib = double(rss_peak - rss_before) / 1024.0;
    const double allowed_mib = mib + 16;
    fmt::print("bench_download: 64 MiB over loopback HTTPS with SHA-256 check (best of {})\n",
               kRounds);
    fmt::print("  download + is_corrupt     {:8.1f} MiB/s  ({:.3f} s)\n", mib / ours, ours);
    fmt::print("  curl -o /dev/null + sha256sum {:6.1f} MiB/s  ({:.3f} s)\n", mib / reference,
               reference);
    fmt::print("  throughput ratio          {:8.2f}  (goal >= 0.80) {}\n", ratio,
               ratio >= 0.8 ? "met" : "NOT MET");
    fmt::print("  peak memory growth        {:8.1f} MiB (goal <= {:.0f} MiB) {}\n", growth_mib,
               allowed_mib, growth_mib <= allowed_mib ? "met" : "NOT MET");
    fmt::print("  peak RSS {:.1f} MiB, before the downloads {:.1f} MiB\n", rss_peak / 1024.0,
               rss_before / 1024.0);
    return 0;
}
