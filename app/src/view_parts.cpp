/*
 * Turns a fraction into whole-percent text, so 0.256 becomes 26%.
 */
#include "korvane/app/view_parts.hpp"

#include <fmt/format.h>

namespace korvane::app {

std::string percent_text(float fraction) {
    return fmt::format("{:.0f}%", static_cast<double>(fraction) * 100.0);
}

}  // namespace korvane::app
