#pragma once
// A clock for the runtime side of the app tests: time moves only when the test moves it, and
// every pause that falls due then ends, in time order.
//
//     auto clock = std::make_shared<ManualClock>();
//     ... a task sleeps 250 ms on it ...
//     clock->advance(250ms);     // the task goes on

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "clock.hpp"

namespace korvane::testing {

class ManualClock final : public app::Clock {
  public:
    TimePoint now() const override;
    rt::Async<void> sleep_for(Duration duration) override;

    // Moves time on by `by`; every pause due by then ends.
    void advance(Duration by);
    // How long until the next pause ends; none while nobody waits.
    std::optional<Duration> next_wake_in() const;
    // The pauses under way.
    std::size_t sleepers() const;
    // Every pause asked for, in the order asked.
    std::vector<Duration> pauses() const;

  private:
    mutable std::mutex mutex_;
    TimePoint now_{};
    std::vector<Duration> pauses_;
    // Pauses whose waiter went away (an aborted task) are dropped when the pauses are counted.
    mutable std::multimap<TimePoint, rt::OneshotSender<bool>> sleepers_;
    void drop_gone() const;  // with mutex_ held
};

}  // namespace korvane::testing
