/*
 * Keeps track of who holds the one link and of the let-goes still running. `lend` moves the link
 * out under a new lease, and `give_back` takes it in again only if that lease is still current.
 * `let_go` turns the current holder into an entry in `releases_`, whose token is cancelled once
 * the link is down or the job came back without one.
 */
#include "device_link.hpp"

#include <algorithm>
#include <utility>

#include "device_access.hpp"

namespace korvane::app {

namespace {

rt::Async<void> shut_down_task(client::Transport transport, std::shared_ptr<Clock> clock,
                               rt::CancellationToken ended, DeviceLink::Released released) {
    co_await release_link(std::move(transport), std::move(clock));
    ended.cancel();
    if (released) released();
}

}  // namespace

DeviceLink::~DeviceLink() {
    job_.stop.cancel();
    // Dropped, the page's link releases itself on the blocking pool; a destructor starts no task.
    transport_.reset();
}

DeviceLink::Lease DeviceLink::lend(Holder job) {
    // Counted up before use: the first lease is 1, and 0 stays free to mean no job.
    Lease lease{++last_lease_, rt::CancellationToken(), std::move(transport_)};
    // A moved-from optional still counts as holding a value, so without the reset `let_go` would
    // take the page's branch and not stop the job.
    transport_.reset();
    holder_ = job;
    job_ = Job{lease.id, lease.stop};
    return lease;
}

bool DeviceLink::give_back(std::uint64_t lease, std::optional<client::Transport> transport) {
    // For example, lease 1 is let go and lease 2 is lent. A late result of lease 1 does not match
    // `job_.id` 2, so it ends its own entry in `releases_` and leaves lease 2 as the holder.
    if (!lent_under(lease)) {
        // A job the page let go: its let-go ends once its link, if it still brings one, is down.
        auto it = std::find_if(releases_.begin(), releases_.end(),
                               [lease](const Release& r) { return r.lease == lease; });
        rt::CancellationToken ended = it != releases_.end() ? it->ended : rt::CancellationToken();
        if (transport) {
            shut_down(std::move(*transport), ended);
        } else {
            ended.cancel();
            prune();
        }
        return false;
    }
    job_ = Job{};
    transport_ = std::move(transport);
    holder_ = transport_ ? Holder::Page : Holder::None;
    return transport_.has_value();
}

void DeviceLink::stop_job() const {
    if (job_.id != 0) job_.stop.cancel();
}

void DeviceLink::let_go() {
    if (transport_) {
        Release release{0, rt::CancellationToken()};
        releases_.push_back(release);
        shut_down(std::move(*transport_), release.ended);
        transport_.reset();
    } else if (job_.id != 0) {
        job_.stop.cancel();
        releases_.push_back(Release{job_.id, rt::CancellationToken()});
        // With the id back at 0 the lease is no longer current, so the job's later result takes
        // the path in `give_back` that ends this entry.
        job_ = Job{};
    }
    holder_ = Holder::None;
}

std::vector<rt::CancellationToken> DeviceLink::releases() {
    prune();
    std::vector<rt::CancellationToken> out;
    for (const Release& release : releases_) out.push_back(release.ended);
    return out;
}

bool DeviceLink::releasing() const {
    return std::any_of(releases_.begin(), releases_.end(),
                       [](const Release& r) { return !r.ended.is_cancelled(); });
}

void DeviceLink::shut_down(client::Transport transport, rt::CancellationToken ended) {
    runtime_.spawn(shut_down_task(std::move(transport), clock_, std::move(ended), released_));
}

void DeviceLink::prune() {
    std::erase_if(releases_, [](const Release& r) { return r.ended.is_cancelled(); });
}

std::string_view holder_name(DeviceLink::Holder holder) {
    switch (holder) {
        case DeviceLink::Holder::None:
            return "none";
        case DeviceLink::Holder::Page:
            return "page";
        case DeviceLink::Holder::Open:
            return "open";
        case DeviceLink::Holder::Request:
            return "request";
        case DeviceLink::Holder::Update:
            return "update";
        case DeviceLink::Holder::Restart:
            return "restart";
        case DeviceLink::Holder::Bootloader:
            return "bootloader";
    }
    return "?";
}

}  // namespace korvane::app
