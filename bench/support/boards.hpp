#pragma once
// What the benchmarks of many boards share: their options on the command line, and the boards
// themselves on the simulated bus.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvane/sim/harness.hpp"

namespace korvane::bench {

// Calls `set(name, value)` for each "--name value" pair of the command line whose value is a
// positive number; the others are left out.
template <typename Set>
void for_each_option(int argc, char** argv, Set set) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const long value = std::atol(argv[i + 1]);
        if (value > 0) set(std::string(argv[i]), value);
    }
}

// `count` boards on firmware 1.0.0 named d0, d1, …, each on a port of its own, their links paced
// at `rate` bytes a second.
inline void add_boards(sim::Simulator& sim, std::size_t count, std::uint32_t rate) {
    for (std::size_t i = 0; i < count; ++i) {
        sim::BoardConfig board;
        board.name = "d" + std::to_string(i);
        board.version = "1.0.0";
        board.protocol = 1;
        board.out_rate = rate;
        board.ports = std::vector<std::uint8_t>{static_cast<std::uint8_t>(i + 1)};
        sim.add(board);
    }
}

}  // namespace korvane::bench
