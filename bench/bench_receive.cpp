// Cutting what a link receives: 1 MiB of small frames handed over in one chunk (the reader's
// worst case; it took seconds while each frame was erased from the front), and an 8 MiB bus line
// that arrives in 16 KiB reads. Both should cost time in proportion to the bytes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korvane/client/frame.hpp"
#include "korvane/core/line_buffer.hpp"

namespace client = korvane::client;

namespace {

std::vector<std::uint8_t> small_frames(std::size_t total) {
    std::vector<std::uint8_t> stream;
    client::PacketHeader header;
    const std::vector<std::uint8_t> payload(4, 0x5A);
    while (stream.size() < total) {
        auto frame = client::encode_frame(header, payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
        ++header.request_id;
    }
    return stream;
}

void frames_of_one_chunk(benchmark::State& state) {
    const auto stream = small_frames(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        client::FrameBuffer buffer;
        buffer.append(stream);
        std::size_t frames = 0;
        while (auto frame = buffer.next()) ++frames;
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(frames_of_one_chunk)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void a_long_line_in_reads(benchmark::State& state) {
    const std::string line(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        korvane::LineBuffer buffer;
        for (std::size_t at = 0; at < line.size(); at += 16384) {
            buffer.append(std::string_view(line).substr(at, 16384));
            benchmark::DoNotOptimize(buffer.next());
        }
        buffer.append("\n");
        benchmark::DoNotOptimize(buffer.next());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(a_long_line_in_reads)->Arg(2 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
