/*
 * Turns refusal reasons, version mismatches and plan steps into the wording the user reads, from
 * the arguments alone and with no state kept between calls.
 */
#include "korvane/app/device_texts.hpp"

#include <fmt/format.h>

namespace korvane::app {

std::string unavailable_text(releases::UnavailableReason reason) {
    switch (reason) {
        case releases::UnavailableReason::FirmwareTooNew:
            return "This device's firmware is newer than this app supports. Update the Korvane "
                   "app.";
        case releases::UnavailableReason::AppTooOld:
            return "This release needs a newer version of the Korvane app.";
        case releases::UnavailableReason::WrongHardware:
            return "This release is not for this device's hardware.";
        case releases::UnavailableReason::UnknownHardware:
            return "This device's hardware revision could not be read. Reconnect it and try "
                   "again.";
    }
    return {};
}

// The comparison is exact text, so "1.2" and "1.2.0" count as different versions.
std::optional<std::string> step_not_taken(std::string_view running, std::string_view written) {
    if (running == written) return std::nullopt;
    return fmt::format("The device still runs {} after installing {}, so that update did not take.",
                       running, written);
}

// The counter appears only in plans of several steps: "Writing" with 1.4.0 as step 2 of 3 gives
// "Writing 1.4.0 (2 of 3)", while a total of 1 gives "Writing 1.4.0".
std::string step_label(std::string_view verb, PlanStep step) {
    if (step.total <= 1) return fmt::format("{} {}", verb, step.version);
    return fmt::format("{} {} ({} of {})", verb, step.version, step.step, step.total);
}

}  // namespace korvane::app
