/*
 * Implements Clock with the steady clock, which system time changes don't move, and the runtime's
 * timers.
 */
#include "clock.hpp"

namespace korvane::app {

namespace {

class SystemClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    rt::Async<void> sleep_for(Duration duration) override {
        // A zero or negative duration finishes without starting a timer.
        if (duration > Duration::zero()) co_await rt::sleep_for(duration);
    }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
    // Created on the first call and shared by all callers.
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace korvane::app
