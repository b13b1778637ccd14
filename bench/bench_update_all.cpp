// Updating several devices together against updating one: the all-devices page's update of
// simulated Korvanes (the project's simulator, each device's OUT endpoint paced like a full-speed
// link) from a release bucket on loopback HTTPS, one step of the same image each.
//
// For each count it reports the wall time from the click to the last device's outcome, and the
// host's CPU time per written MiB: this process's (the page, the runtime, the USB layer, the HTTP
// client, and the bucket serving the images) and its runtime workers' alone. The simulator runs
// in a process of its own and is not counted. The goal: N devices take at most 1.3 times the wall
// time of one, and no more CPU per written MiB.
//
//   bench_update_all [--devices N] [--image-kib K] [--workers W] [--rate BYTES_PER_SECOND]
//     N defaults to 8, K to 1024, W to one per core, the rate to 1,200,000.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bucket.hpp"
#include "fake_ui.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/hw/simbus.hpp"
#include "korvane/hw/usb.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/channel.hpp"
#include "korvane/releases/fetch.hpp"
#include "korvane/sim/harness.hpp"
#include "support/boards.hpp"
#include "support/cpu_time.hpp"

namespace app = korvane::app;
namespace rt = korvane::rt;
using korvane::bench::cpu_seconds;
using korvane::bench::worker_cpu_seconds;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::size_t devices = 8;
    std::size_t image_size = 1024 * 1024;
    std::size_t workers = 0;
    std::uint32_t rate = 1'200'000;
};

// An application image of the chip whose app descriptor declares `version`, as the simulated
// firmware reads it.
std::string firmware_image(const std::string& version, std::size_t size) {
    std::string image(size, '\0');
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    image[0] = static_cast<char>(0xE9);
    const std::uint32_t magic = 0xABCD5432;
    for (int i = 0; i < 4; ++i) image[32 + i] = static_cast<char>((magic >> (8 * i)) & 0xFF);
    for (std::size_t i = 0; i < 32; ++i) image[48 + i] = i < version.size() ? version[i] : '\0';
    return image;
}

struct Result {
    double wall = 0;
    double process_cpu = 0;
    double worker_cpu = 0;
    std::size_t updated = 0;
    std::string failure;
};

Result run(const Options& options, std::size_t devices, rt::Runtime& runtime,
           korvane::testing::Bucket& bucket) {
    korvane::sim::Simulator sim;
    korvane::bench::add_boards(sim, devices, options.rate);
    auto usb = korvane::usb::make_sim_backend(korvane::simbus::Client::create(sim.socket_path()));
    auto ui = std::make_shared<korvane::testing::FakeUi>();
    app::AllDevicesContext context;
    context.runtime = &runtime;
    context.ui = ui;
    context.usb = usb;
    context.client = std::make_shared<const korvane::http::Client>(bucket.client());
    context.releases_base_url = bucket.base();
    auto page = app::AllDevices::create(std::move(context));

    Result result;
    page->refresh();
    ui->run_until([&] { return !page->refreshing() && !page->any_checking(); },
                  std::chrono::minutes(1));
    if (page->rows().size() != devices) {
        result.failure = "the devices were not all listed and checked";
        return result;
    }
    for (const auto& row : page->rows()) {
        if (!std::holds_alternative<app::row::Available>(row.status)) {
            result.failure = "a device was offered no update";
            return result;
        }
    }

    const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double workers_start = worker_cpu_seconds();
    const auto started = Clock::now();
    page->update_all();
    ui->run_until([&] { return page->running_updates() == 0; }, std::chrono::minutes(10));
    result.wall = std::chrono::duration<double>(Clock::now() - started).count();
    result.process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    result.worker_cpu = worker_cpu_seconds() - workers_start;
    for (const auto& row : page->rows()) {
        if (auto* updated = std::get_if<app::row::Updated>(&row.status)) {
            if (updated->version == "1.1.0") ++result.updated;
        } else if (auto* failed = std::get_if<app::row::Failed>(&row.status)) {
            result.failure = failed->message;
        }
    }
    return result;
}

void report(const char* what, std::size_t devices, const Result& r, std::size_t image_size) {
    const double mib = double(devices * image_size) / double(1u << 20);
    if (r.updated != devices) {
        std::printf("%s: %zu of %zu updated (%s)\n", what, r.updated, devices, r.failure.c_str());
        return;
    }
    std::printf(
        "%s: %zu device%s, %.3f s; host CPU %.1f ms per written MiB (runtime workers %.1f)\n", what,
        devices, devices == 1 ? "" : "s", r.wall, r.process_cpu * 1e3 / mib,
        r.worker_cpu * 1e3 / mib);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    korvane::bench::for_each_option(argc, argv, [&](const std::string& arg, long value) {
        if (arg == "--devices") options.devices = std::size_t(value);
        if (arg == "--image-kib") options.image_size = std::size_t(value) * 1024;
        if (arg == "--workers") options.workers = std::size_t(value);
        if (arg == "--rate") options.rate = std::uint32_t(value);
    });

    // A bucket that serves every board at once, as the real one does. The test server gives each
    // connection a worker thread of its own for as long as the connection is kept alive: with its
    // few workers held by the checks' connections, the downloads' connections waited for their TLS
    // handshake until the client's connect limit ran out, or found a connection the server was
    // just closing after its one-second keep-alive ("error sending request"), which measured the
    // test server, not the program.
    korvane::testing::Bucket bucket;
    const int threads = static_cast<int>(options.devices) + 8;
    bucket.routes().new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    bucket.routes().set_keep_alive_timeout(30);
    bucket.start();
    std::string image = firmware_image("1.1.0", options.image_size);
    bucket.put("/images/1.1.0.bin", image);
    std::vector<std::uint8_t> bytes(image.begin(), image.end());
    bucket.put(korvane::releases::manifest_url(korvane::releases::Channel::Stable, ""),
               "{\"schemaVersion\":3,\"version\":\"1.1.0\",\"protocolVersion\":1,"
               "\"hardwareRevision\":2,\"image\":{\"href\":\"" +
                   bucket.url("/images/1.1.0.bin") + "\",\"sha256\":\"" +
                   korvane::releases::sha256_hex(bytes) + "\"}}");

    rt::Runtime runtime(rt::RuntimeOptions{.workers = options.workers});
    std::printf(
        "update of %zu KiB to simulated devices paced at %.2f MB/s (%.3f s a device on the link "
        "alone); %zu workers\n",
        options.image_size / 1024, double(options.rate) / 1e6,
        double(options.image_size) / double(options.rate), runtime.worker_count());
    Result one = run(options, 1, runtime, bucket);
    report("one", 1, one, options.image_size);
    Result many = run(options, options.devices, runtime, bucket);
    report("together", options.devices, many, options.image_size);
    if (one.updated == 1 && many.updated == options.devices) {
        const double mib_one = double(options.image_size) / double(1u << 20);
        const double mib_many = mib_one * double(options.devices);
        std::printf(
            "together / one: wall time %.2fx (goal <= 1.3x); host CPU per MiB %.2fx (goal <= 1x)\n",
            many.wall / one.wall, (many.process_cpu / mib_many) / (one.process_cpu / mib_one));
    }
    return 0;
}
