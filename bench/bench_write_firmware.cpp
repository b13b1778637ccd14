// write_firmware of a 4 MiB image to an in-memory device behind a modelled link.
//
// The model: frames travel host to device one after another at full-speed USB's 1.2 MB/s (header
// included), and the device answers each request 1 ms after its last byte arrived. The bound is
// the time an infinitely fast host would take on that model with the device's window; the
// benchmark reports the measured throughput against it, and the host's CPU time per MiB (the
// process's CPU time less the device thread's).
//
//   bench_write_firmware [--workers N] [window ...]
//     windows default to 1 4 16 (the device grants each in turn); workers to one per core.

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvane/client/protocol.hpp"
#include "korvane/client/system.hpp"
#include "korvane/client/transport.hpp"
#include "support/cpu_time.hpp"

namespace rt = korvane::rt;
using korvane::bench::cpu_seconds;
using korvane::bench::worker_cpu_seconds;
using namespace korvane::client;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kLinkBytesPerSecond = 1.2e6;
constexpr auto kReplyLatency = std::chrono::milliseconds(1);
constexpr std::size_t kImageSize = 4u << 20;
constexpr std::size_t kPrepareFrame = kHeaderSize + 2 + 41;
constexpr std::size_t kBlockOverhead = kHeaderSize + 2 + 4;

Clock::duration link_time(std::size_t bytes) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(bytes) / kLinkBytesPerSecond));
}

// What the host wrote and when.
struct Written {
    Clock::time_point at;
    Bytes frame;
};

// The shared state of the modelled device: frames from the host's writer, replies to its reader.
struct Wire {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Written> frames;
    bool closed = false;
    rt::Sender<std::expected<Bytes, IoError>> to_host;
};

class WireReader final : public TransportReader {
  public:
    explicit WireReader(rt::Receiver<std::expected<Bytes, IoError>> rx) : rx_(std::move(rx)) {}
    rt::Async<std::expected<Bytes, IoError>> read() override {
        auto item = co_await rx_.recv();
        if (!item) co_return std::unexpected(IoError{"closed"});
        co_return std::move(*item);
    }

  private:
    rt::Receiver<std::expected<Bytes, IoError>> rx_;
};

// Hands each frame to the device at once, as a USB writer returns once the transfer is queued.
class WireWriter final : public TransportWriter {
  public:
    explicit WireWriter(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
    ~WireWriter() override {
        std::lock_guard lock(wire_->mutex);
        wire_->closed = true;
        wire_->ready.notify_all();
    }
    rt::Async<std::expected<void, IoError>> write(Bytes bytes) override {
        if (!bytes.empty()) {
            Written w{Clock::now(), std::move(bytes)};
            std::lock_guard lock(wire_->mutex);
            wire_->frames.push_back(std::move(w));
            wire_->ready.notify_one();
        }
        co_return std::expected<void, IoError>();
    }

  private:
    std::shared_ptr<Wire> wire_;
};

// Sleeps, then spins through the last stretch: a sleep alone overshoots by a good part of a
// millisecond, which would be charged to the host as lost throughput.
void wait_until(Clock::time_point at) {
    constexpr auto kSpin = std::chrono::microseconds(500);
    if (Clock::now() < at - kSpin) std::this_thread::sleep_until(at - kSpin);
    while (Clock::now() < at) std::this_thread::yield();
}

// The device: takes each frame off the modelled link and answers it on time. Returns its own CPU
// time in seconds.
double run_device(std::shared_ptr<Wire> wire, std::uint8_t window) {
    double cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    Clock::time_point link_free{};
    for (;;) {
        Written w;
        {
            std::unique_lock lock(wire->mutex);
            wire->ready.wait(lock, [&] { return !wire->frames.empty() || wire->closed; });
            if (wire->frames.empty()) break;
            w = std::move(wire->frames.front());
            wire->frames.pop_front();
        }
        auto arrived = std::max(w.at, link_free) + link_time(w.frame.size());
        link_free = arrived;
        wait_until(arrived + kReplyLatency);
        std::uint8_t id = w.frame[1];
        auto command = SystemCommand(w.frame[kHeaderSize + 1]);
        Bytes payload{0, 0};
        if (command == SystemCommand::PrepareUpdate) payload.push_back(window);
        PacketHeader header;
        header.request_id = id;
        wire->to_host.send_now(encode_frame(header, payload));
    }
    return cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
}

// The model's time for an infinitely fast host: block k leaves as soon as the reply that frees
// its place in the window has come.
Clock::duration model_bound(std::size_t image_size, std::size_t window) {
    Clock::time_point start{};
    auto prepared = start + link_time(kPrepareFrame) + kReplyLatency;
    std::vector<Clock::time_point> replies;
    Clock::time_point link_free = prepared;
    for (std::size_t offset = 0; offset < image_size; offset += kUpdateBlockSize) {
        std::size_t k = replies.size();
        auto sent = k < window ? prepared : replies[k - window];
        std::size_t length = std::min(kUpdateBlockSize, image_size - offset);
        auto arrived = std::max(sent, link_free) + link_time(kBlockOverhead + length);
        link_free = arrived;
        replies.push_back(arrived + kReplyLatency);
    }
    return (replies.empty() ? prepared : replies.back()) - start;
}

rt::Async<std::expected<void, RequestError>> write_image(Transport* link, const Bytes* image) {
    std::function<void(float)> progress = [](float) {};
    co_return co_await write_firmware(*link, *image, std::nullopt, progress);
}

void bench(rt::Runtime& runtime, std::uint8_t window, const Bytes& image) {
    auto wire = std::make_shared<Wire>();
    auto [tx, rx] = rt::unbounded_channel<std::expected<Bytes, IoError>>();
    wire->to_host = std::move(tx);
    auto reader = std::make_unique<WireReader>(std::move(rx));
    auto writer = std::make_unique<WireWriter>(wire);

    double device_cpu = 0;
    std::thread device([&] { device_cpu = run_device(wire, window); });

    double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    double workers_start = worker_cpu_seconds();
    auto started = Clock::now();
    auto link = start_transport(runtime, std::move(reader), std::move(writer));
    auto result = runtime.block_on(write_image(&link, &image));
    auto elapsed = Clock::now() - started;
    runtime.block_on(shutdown_transport(link));
    device.join();
    double workers_cpu = worker_cpu_seconds() - workers_start;
    double host_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start - device_cpu;

    if (!result || !*result) {
        std::printf("window %3u: the write failed: %s\n", unsigned(window),
                    result ? result->error().text().c_str() : "task ended");
        return;
    }
    double seconds = std::chrono::duration<double>(elapsed).count();
    double bound = std::chrono::duration<double>(model_bound(image.size(), window)).count();
    double mib = double(image.size()) / double(1u << 20);
    std::printf(
        "window %3u: %.3f s, %.1f KB/s; model bound %.3f s, %.1f KB/s; %.1f %% of the bound; "
        "host CPU %.2f ms per MiB (runtime workers %.2f)\n",
        unsigned(window), seconds, double(image.size()) / seconds / 1e3, bound,
        double(image.size()) / bound / 1e3, 100.0 * bound / seconds, host_cpu * 1e3 / mib,
        workers_cpu * 1e3 / mib);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint8_t> windows;
    std::size_t workers = 0;  // one per core, as the application runs
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--workers" && i + 1 < argc) {
            workers = std::size_t(std::max(1, std::atoi(argv[++i])));
        } else {
            windows.push_back(std::uint8_t(std::clamp(std::atoi(argv[i]), 1, 255)));
        }
    }
    if (windows.empty()) windows = {1, 4, 16};

    Bytes image(kImageSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i * 31 + (i >> 12));

    rt::Runtime runtime(rt::RuntimeOptions{.workers = workers});
    std::printf("write_firmware of %zu bytes; link %.1f MB/s, %lld ms per reply; %zu workers\n",
                image.size(), kLinkBytesPerSecond / 1e6,
                static_cast<long long>(kReplyLatency.count()), runtime.worker_count());
    for (auto window : windows) bench(runtime, window, image);
    return 0;
}
