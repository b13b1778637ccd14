/*
 * Shuts down links and stops jobs that the page has let go, and records each let-go as an entry
 * whose token is cancelled at its end. A link's shut-down runs as a task that cancels the token; a
 * stopped job's entry stays open until `ended` brings its result. Ended entries stay in the list
 * until the next `prune`, so `letting_go` looks at the tokens and not at the list's length.
 */
#include "device_letting_go.hpp"

#include <algorithm>
#include <utility>

#include "device_access.hpp"
#include "device_controller_jobs.hpp"

namespace korvane::app {

namespace {

rt::Async<void> shut_down_task(client::Transport transport, std::shared_ptr<Clock> clock,
                               rt::CancellationToken ended, LettingGo::LetGoEnded let_go_ended) {
    co_await shut_down_link(std::move(transport), std::move(clock));
    // Cancelled before the callback, so a listener that asks `letting_go` finds this one ended.
    ended.cancel();
    if (let_go_ended) let_go_ended();
}

}  // namespace

void LettingGo::let_go(client::Transport link) {
    LetGo let_go{0, rt::CancellationToken()};
    let_goes_.push_back(let_go);
    shut_down(std::move(link), let_go.ended);
}

void LettingGo::let_go(const Job& job) {
    job.stop.cancel();
    if (job.arrivals) job.arrivals->close();
    let_goes_.push_back(LetGo{job.id, rt::CancellationToken()});
}

void LettingGo::ended(std::uint64_t job, std::optional<client::Transport> link) {
    // Id 0 stands for the page's own link, so a result with id 0 must match no entry. An unmatched
    // result gets a fresh token, and its link is still shut down.
    auto it = std::find_if(let_goes_.begin(), let_goes_.end(),
                           [job](const LetGo& g) { return job != 0 && g.job == job; });
    rt::CancellationToken ended = it != let_goes_.end() ? it->ended : rt::CancellationToken();
    if (link) {
        shut_down(std::move(*link), ended);
    } else {
        ended.cancel();
        prune();
    }
}

std::vector<rt::CancellationToken> LettingGo::under_way() {
    prune();
    std::vector<rt::CancellationToken> out;
    for (const LetGo& let_go : let_goes_) out.push_back(let_go.ended);
    return out;
}

bool LettingGo::letting_go() const {
    return std::any_of(let_goes_.begin(), let_goes_.end(),
                       [](const LetGo& g) { return !g.ended.is_cancelled(); });
}

void LettingGo::shut_down(client::Transport transport, rt::CancellationToken ended) {
    runtime_.spawn(shut_down_task(std::move(transport), clock_, std::move(ended), let_go_ended_));
}

void LettingGo::prune() {
    std::erase_if(let_goes_, [](const LetGo& g) { return g.ended.is_cancelled(); });
}

}  // namespace korvane::app
