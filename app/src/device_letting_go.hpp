#pragma once
// Letting the Device page's device go. The link itself lives in the page's state (the state that
// is connected holds it; a job holds it from its start to its result): what is here is what goes
// on once the page let the device go.
//
// Letting a device go is not instant: the page's link must be shut down, or the job that holds it
// stopped and its link shut down, and only then is the device free for the next open (ours or
// another program's). So a let-go is recorded as under way, and the next open awaits `under_way()`
// before it touches the device; the page shows the device as being let go meanwhile
// (`letting_go`). A job's let-go has ended once its result came back (a stopped job shuts its
// link down before it ends) and, when it still brought a link, that link was shut down too.
//
// Links are shut down on the runtime, each within kLetGoTimeout: shutting one down waits for its
// USB transfers, which the GUI thread never does. GUI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "clock.hpp"
#include "korvane/client/transport.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::app {

class RestartArrivals;

// A job the page runs: the id its results come back with, the token that stops it, and, for a
// job that restarts the device, the chosen device's hot-plug arrivals while it waits.
struct Job {
    std::uint64_t id = 0;
    rt::CancellationToken stop;
    std::shared_ptr<RestartArrivals> arrivals;
};

class LettingGo {
  public:
    // Told, from the runtime, whenever the shut-down of a link has ended.
    using LetGoEnded = std::function<void()>;

    LettingGo(rt::Runtime& runtime, std::shared_ptr<Clock> clock)
        : runtime_(runtime), clock_(std::move(clock)) {}
    void on_let_go_ended(LetGoEnded ended) { let_go_ended_ = std::move(ended); }
    LettingGo(const LettingGo&) = delete;
    LettingGo& operator=(const LettingGo&) = delete;

    // Lets the page's link go: it is shut down.
    void let_go(client::Transport link);
    // Lets a job go: it is stopped; its result is then dropped, and its link shut down.
    void let_go(const Job& job);
    // A job's result that came back after the job was let go: its link, if it still brings one,
    // is shut down, which ends that let-go.
    void ended(std::uint64_t job, std::optional<client::Transport> link);

    // The let-goes under way, which the next open awaits before it touches the device.
    std::vector<rt::CancellationToken> under_way();
    bool letting_go() const;

  private:
    struct LetGo {
        std::uint64_t job = 0;        // the job let go; 0 for the page's own link
        rt::CancellationToken ended;  // cancelled once the let-go has ended
    };
    // Shuts the link down on the runtime, then ends the let-go.
    void shut_down(client::Transport transport, rt::CancellationToken ended);
    void prune();

    rt::Runtime& runtime_;
    std::shared_ptr<Clock> clock_;
    LetGoEnded let_go_ended_;
    std::vector<LetGo> let_goes_;
};

}  // namespace korvane::app
