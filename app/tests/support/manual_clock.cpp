/*
 * Sleepers sit in a multimap ordered by wake time, each holding the sending half of a oneshot that
 * sleep_for awaits. Moving the time on takes the due entries out and sends to them. One mutex
 * guards the time, the sleepers and the record of pauses.
 */
#include "manual_clock.hpp"

namespace korvane::testing {

ManualClock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

rt::Async<void> ManualClock::sleep_for(Duration duration) {
    auto [wake, woken] = rt::oneshot<bool>();
    {
        std::lock_guard lock(mutex_);
        pauses_.push_back(duration);
        // A pause of zero or less is recorded but needs no advance to end.
        if (duration <= Duration::zero()) co_return;
        sleepers_.emplace(now_ + duration, std::move(wake));
    }
    co_await woken.recv();
}

void ManualClock::advance(Duration by) {
    std::vector<rt::OneshotSender<bool>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        // upper_bound includes entries due exactly now: a 250 ms sleep ends on advance(250ms).
        auto end = sleepers_.upper_bound(now_);
        for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
        sleepers_.erase(sleepers_.begin(), end);
    }
    // Sent after the lock is released, so a woken task that calls back into the clock can't
    // deadlock.
    for (auto& sender : due) sender.send(true);
}

void ManualClock::drop_gone() const {
    std::erase_if(sleepers_, [](const auto& entry) { return entry.second.is_closed(); });
}

std::optional<ManualClock::Duration> ManualClock::next_wake_in() const {
    std::lock_guard lock(mutex_);
    drop_gone();
    if (sleepers_.empty()) return std::nullopt;
    return sleepers_.begin()->first - now_;
}

std::vector<ManualClock::Duration> ManualClock::pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    drop_gone();
    return sleepers_.size();
}

}  // namespace korvane::testing
