#pragma once
// The Device page's one link to its device, with one owner at a time: the page, or the job the
// page lent it to (an open brings one; a device request, a firmware step or a bootloader update
// takes it out). A lent link comes back with the job's result under the lease it went out with;
// when that lease has ended meanwhile (the device was disconnected, unplugged or another one
// chosen) the link is shut down instead of kept, so a late job never hands the page a link of a
// device it no longer shows.
//
// Links are shut down on the runtime: releasing one waits for its USB transfers, which the GUI
// thread never does. GUI thread only.

#include <cstdint>
#include <optional>
#include <string_view>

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
        Write,       // a firmware step
        Bootloader,  // a bootloader update (which consumes it)
    };

    // What a job takes out: the id its result comes back with, and the page's link, if any.
    struct Lease {
        std::uint64_t id = 0;
        std::optional<client::Transport> transport;
    };

    explicit DeviceLink(rt::Runtime& runtime) : runtime_(runtime) {}
    ~DeviceLink() { release(); }
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    Holder holder() const { return holder_; }
    bool with_page() const { return holder_ == Holder::Page; }
    // The link is out with the job of this lease.
    bool lent_under(std::uint64_t lease) const { return lease != 0 && lease == lease_; }

    // Lends the link to `job`, which holds it until its result comes back; the page's link, when
    // it has one, goes with the lease. Any earlier lease ends.
    Lease lend(Holder job);
    // A job's result brings the link back (or none, when its task failed): the page keeps it
    // when the lease is still the current one, and true is returned; otherwise it is shut down.
    bool give_back(std::uint64_t lease, std::optional<client::Transport> transport);
    // The page's link, taken out for good (a restart or another page consumes it); none when
    // the page holds none.
    std::optional<client::Transport> take();
    // Lets the link go: the page's is shut down, and a lent one is shut down when it comes back.
    void release();

  private:
    void shut_down(client::Transport transport);

    rt::Runtime& runtime_;
    Holder holder_ = Holder::None;
    std::uint64_t lease_ = 0;  // the current lease; 0 while none is out
    std::uint64_t last_lease_ = 0;
    std::optional<client::Transport> transport_;  // present exactly while the page holds it
};

std::string_view holder_name(DeviceLink::Holder holder);

}  // namespace korvane::app
