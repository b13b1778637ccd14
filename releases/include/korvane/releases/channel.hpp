#pragma once

#include <cstdint>

namespace korvane::releases {

// The update channel the user chose; its value is also the index of its firmware manifest.
enum class Channel : std::uint8_t { Stable = 0, Beta = 1, Nightly = 2 };

}  // namespace korvane::releases
