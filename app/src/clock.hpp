#pragma once
// The time that runtime tasks wait on: what time it is, and a pause. The program uses the system's
// steady clock; tests use a manual clock, so that a thirty-second wait takes no real time.

#include <chrono>
#include <memory>

#include "korvane/core/runtime.hpp"

namespace korvane::app {

class Clock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Completes once `duration` has passed (at once for none). An abort of the waiting task ends
    // it early.
    virtual rt::Async<void> sleep_for(Duration duration) = 0;
};

// The steady clock and the runtime's timers.
std::shared_ptr<Clock> system_clock();

}  // namespace korvane::app
