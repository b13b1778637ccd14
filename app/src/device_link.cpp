#include "device_link.hpp"

#include <utility>

namespace korvane::app {

namespace {

rt::Async<void> shut_down_task(client::Transport transport) {
    co_await client::shutdown_transport(transport);
}

}  // namespace

DeviceLink::Lease DeviceLink::lend(Holder job) {
    Lease lease{++last_lease_, std::move(transport_)};
    transport_.reset();
    holder_ = job;
    lease_ = lease.id;
    return lease;
}

bool DeviceLink::give_back(std::uint64_t lease, std::optional<client::Transport> transport) {
    if (!lent_under(lease)) {
        if (transport) shut_down(std::move(*transport));
        return false;
    }
    lease_ = 0;
    transport_ = std::move(transport);
    holder_ = transport_ ? Holder::Page : Holder::None;
    return transport_.has_value();
}

std::optional<client::Transport> DeviceLink::take() {
    if (holder_ != Holder::Page) return std::nullopt;
    std::optional<client::Transport> out = std::move(transport_);
    transport_.reset();
    holder_ = Holder::None;
    return out;
}

void DeviceLink::release() {
    if (transport_) shut_down(std::move(*transport_));
    transport_.reset();
    holder_ = Holder::None;
    lease_ = 0;
}

void DeviceLink::shut_down(client::Transport transport) {
    runtime_.spawn(shut_down_task(std::move(transport)));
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
        case DeviceLink::Holder::Write:
            return "write";
        case DeviceLink::Holder::Bootloader:
            return "bootloader";
    }
    return "?";
}

}  // namespace korvane::app
