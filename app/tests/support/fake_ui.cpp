/*
 * Keeps time by hand for tests: timers wait in a map sorted by due time, and now_ moves when one
 * is fired or an advance ends. By contrast, run_until waits in real time and fires no timers.
 */
#include "fake_ui.hpp"

namespace korvane::testing {

// Timers due at the same moment run in the order they were added.
void FakeUi::after(app::Duration delay, std::function<void()> fn) {
    timers_.emplace(now_ + delay, std::move(fn));
}

bool FakeUi::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        queue_.drain();
        if (done()) return true;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= app::Duration::zero()) return false;
        queue_.wait_and_drain(left);
    }
}

void FakeUi::advance(app::Duration by) {
    const app::Duration end = now_ + by;
    drain();
    while (!timers_.empty() && timers_.begin()->first <= end) {
        auto it = timers_.begin();
        now_ = it->first;
        // Taken out before it runs, since fn may add timers; one added that falls due by end still
        // runs in this call.
        auto fn = std::move(it->second);
        timers_.erase(it);
        fn();
        drain();
    }
    now_ = end;
}

std::optional<app::Duration> FakeUi::next_timer_in() const {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first - now_;
}

bool FakeUi::fire_next_timer() {
    if (timers_.empty()) return false;
    auto it = timers_.begin();
    now_ = it->first;
    auto fn = std::move(it->second);
    timers_.erase(it);
    fn();
    return true;
}

bool FakeUi::advance_to_next_timer(app::Duration within) {
    drain();
    if (timers_.empty() || timers_.begin()->first > now_ + within) return false;
    advance(timers_.begin()->first - now_);
    return true;
}

}  // namespace korvane::testing
