#pragma once
// The GUI toolkit of the app tests: a manual queue for posted work, a fake clock for timers, and
// records of the prompts, notifications and opened addresses.
//
//     auto ui = std::make_shared<FakeUi>();
//     auto controller = app::DeviceController::create(...ui...);
//     ASSERT_TRUE(ui->run_until([&] { return controller->device_state().connected(); }));
//     ui->advance(15s);   // the timers that fall due run, in order, with the queue drained between

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvane/app/ui.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::testing {

class FakeUi final : public app::Ui {
  public:
    void post(std::function<void()> fn) override { queue_.post(std::move(fn)); }
    void after(app::Duration delay, std::function<void()> fn) override;
    void warn(app::Prompt prompt) override { prompts.push_back(std::move(prompt)); }
    void notify(std::string text) override { notifications.push_back(std::move(text)); }
    void open_url(std::string url) override { opened_urls.push_back(std::move(url)); }

    // Runs what is queued now, and what that queues; returns how many ran.
    std::size_t drain() { return queue_.drain(); }
    // How much is queued and not yet run.
    std::size_t pending() const { return queue_.pending(); }
    // Runs posted work as it arrives until `done()` holds; false when `limit` of real time passed
    // first (a hang guard, not a measurement).
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Moves the fake clock on by `by`, running every timer that falls due, in time order, and
    // draining the queue after each.
    void advance(app::Duration by);
    // When the next timer falls due within `within`, moves the clock to it (running it and what
    // falls due with it) and answers true.
    bool advance_to_next_timer(app::Duration within);
    // Runs the next timer at once, at its time, without draining the queue before it: what a
    // task posted meanwhile comes after it.
    bool fire_next_timer();
    // How long until the next timer falls due; none without timers.
    std::optional<app::Duration> next_timer_in() const;
    app::Duration now() const { return now_; }
    std::size_t pending_timers() const { return timers_.size(); }

    std::vector<app::Prompt> prompts;
    std::vector<std::string> notifications;
    std::vector<std::string> opened_urls;

  private:
    rt::ManualForeground queue_;  // what is posted, from any thread
    app::Duration now_{};
    std::multimap<app::Duration, std::function<void()>> timers_;  // GUI thread only
};

}  // namespace korvane::testing
