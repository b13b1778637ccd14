#pragma once
// The Device page's one link to its device, with one holder at a time: the page, or the job the
// page lent it to (an open brings one; a device request, an update, a restart or a bootloader
// update takes the page's link out and gives it back, or a new one, with its result).
//
// Letting the device go is not instant: the page's link must be shut down, or the job that holds
// it stopped and its link shut down, and only then is the device free for the next open (ours or
// another program's). So `let_go` records the let-go as under way, and the next open awaits
// `releases()` before it touches the device; the page shows the device as being let go meanwhile
// (`releasing`). A job's let-go has ended once its result came back (a stopped job shuts its link
// down before it ends) and, when it still brought a link, that link was shut down too.
//
// Links are shut down on the runtime, each within kReleaseTimeout: releasing one waits for its USB
// transfers, which the GUI thread never does. GUI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "korvane/client/transport.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::app {

class DeviceLink {
  public:
    enum class Holder {
        None,        // no link
        Page,        // the page holds it, free for a job
        Open,        // an open runs and brings the link when it succeeds
        Request,     // Identify or a Wi-Fi request
        Update,      // a firmware update, across the device's restarts
        Restart,     // a restart asked for on the page, until the device is open again
        Bootloader,  // a bootloader update (which consumes the link)
    };

    // What a job takes out: the id its result comes back with, the token that stops it (the
    // page let the device go), and the page's link, if any.
    struct Lease {
        std::uint64_t id = 0;
        rt::CancellationToken stop;
        std::optional<client::Transport> transport;
    };

    // Told, from the runtime, whenever the shut-down of a link has ended.
    using Released = std::function<void()>;

    DeviceLink(rt::Runtime& runtime, std::shared_ptr<Clock> clock)
        : runtime_(runtime), clock_(std::move(clock)) {}
    void on_released(Released released) { released_ = std::move(released); }
    // Stops the job that holds the link and drops the page's link, which releases itself on the
    // runtime's blocking pool; nobody waits for either.
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    Holder holder() const { return holder_; }
    bool with_page() const { return holder_ == Holder::Page; }
    // The link is out with the job of this lease.
    bool lent_under(std::uint64_t lease) const { return lease != 0 && lease == job_.id; }

    // Lends the link to `job`, which holds it until its result comes back; the page's link, when
    // it has one, goes with the lease. The link must not be out with another job.
    Lease lend(Holder job);
    // A job's result brings the link back (or none: the job shut its link down or lost it). The
    // page keeps it while the lease is current, and true is returned; the link of a lease the
    // page let go is shut down instead, which ends that let-go.
    bool give_back(std::uint64_t lease, std::optional<client::Transport> transport);
    // Stops the job that holds the link without letting the device go: its result comes back as
    // ever, under its lease.
    void stop_job() const;
    // Lets the device go: the page's link is shut down, and a job that holds it is stopped (its
    // result is then dropped, and its link shut down). The device counts as being let go until
    // that has ended.
    void let_go();

    // The let-goes under way, which the next open awaits before it touches the device.
    std::vector<rt::CancellationToken> releases();
    bool releasing() const;

  private:
    struct Job {
        std::uint64_t id = 0;
        rt::CancellationToken stop;
    };
    struct Release {
        std::uint64_t lease = 0;     // the lease let go; 0 for the page's own link
        rt::CancellationToken ended;  // cancelled once the let-go has ended
    };
    // Shuts the link down on the runtime, then ends the let-go.
    void shut_down(client::Transport transport, rt::CancellationToken ended);
    void prune();

    rt::Runtime& runtime_;
    std::shared_ptr<Clock> clock_;
    Released released_;
    Holder holder_ = Holder::None;
    Job job_;  // the job the link is lent to; id 0 while none
    std::uint64_t last_lease_ = 0;
    std::optional<client::Transport> transport_;  // present exactly while the page holds it
    std::vector<Release> releases_;
};

std::string_view holder_name(DeviceLink::Holder holder);

}  // namespace korvane::app
