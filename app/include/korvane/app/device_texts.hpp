#pragma once
// What the Device page and the all-devices page say alike: a device that does not answer or was
// unplugged, a release that cannot be installed on it, a step it did not take, and the label of
// one step of a plan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/releases/update_check.hpp"

namespace korvane::app {

inline constexpr std::string_view kDeviceDidNotAnswer = "The device did not answer";
inline constexpr std::string_view kDeviceUnplugged = "The device was unplugged";

// The text of a reason why no update is offered, as the pages show it.
std::string unavailable_text(releases::UnavailableReason reason);

// The failure of a written step after the device came back: none when it runs the version that
// was written (compared as texts, byte for byte).
std::optional<std::string> step_not_taken(std::string_view running, std::string_view written);

// One step of a plan: the version it installs, its number from 1 and the plan's length.
struct PlanStep {
    std::string_view version;
    std::uint64_t step = 1;
    std::uint64_t total = 1;
};

// "{verb} {version}", with " ({step} of {total})" in a plan of several steps.
std::string step_label(std::string_view verb, PlanStep step);

}  // namespace korvane::app
