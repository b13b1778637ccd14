#pragma once
// The system's part of the tests' simulator harness: starting korvane-sim, the channel its
// control commands and answers go through, and its end.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "korvane/sim/harness.hpp"

namespace korvane::sim::detail {

// The hang guard of every wait on the program.
inline constexpr auto kGuard = std::chrono::seconds(10);

// Starts `program` and sets `socket_address` to what applications connect to; the program's
// first line is its ready line. Throws SimulatorError.
Simulator::Process* start_simulator(const std::string& program, std::string& socket_address);

void write_all(Simulator::Process& process, std::string_view text);

// What the program has written, waiting at most `limit` for it: 0 when nothing came. Throws when
// the program has ended.
std::size_t read_some(Simulator::Process& process, char* buffer, std::size_t size,
                      std::chrono::milliseconds limit);

}  // namespace korvane::sim::detail
