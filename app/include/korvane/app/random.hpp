#pragma once
// Random numbers from the system's cryptographic source.

#include <cstdint>

namespace korvane::app {

std::uint64_t secure_random_u64();

}  // namespace korvane::app
