#include "fake_ui.hpp"

namespace korvane::testing {

void FakeUi::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

void FakeUi::after(app::Duration delay, std::function<void()> fn) {
    timers_.emplace(now_ + delay, std::move(fn));
}

std::size_t FakeUi::drain() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
        ++ran;
    }
}

bool FakeUi::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        drain();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
            lock.unlock();
            drain();
            return done();
        }
    }
}

void FakeUi::advance(app::Duration by) {
    const app::Duration end = now_ + by;
    drain();
    while (!timers_.empty() && timers_.begin()->first <= end) {
        auto it = timers_.begin();
        now_ = it->first;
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

bool FakeUi::advance_to_next_timer(app::Duration within) {
    drain();
    if (timers_.empty() || timers_.begin()->first > now_ + within) return false;
    advance(timers_.begin()->first - now_);
    return true;
}

}  // namespace korvane::testing
