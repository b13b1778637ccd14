/*
 * Keeps a list of USB devices in port order and tells a listener about changes. A watch task
 * passes plug events to the GUI thread, where both kinds lead to a fresh scan, an arrival only
 * after a delay. The scan's result replaces the whole list; events never edit it in place. The
 * watch, the scan and the timer are given only weak pointers to the list.
 */
#include "korvane/app/device_list.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>
#include <utility>

#include "jobs.hpp"
#include "korvane/client/device.hpp"
#include "korvane/client/usb.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::app {

namespace {

constexpr std::string_view kTarget = log::targets::kGuiUpdater;

// Hands every event of the watch to the list on the GUI thread, until the watch or the list ends.
rt::Async<void> watch_loop(client::DeviceWatch watch, std::shared_ptr<Ui> ui,
                           std::weak_ptr<DeviceList> owner,
                           std::function<void(DeviceList&, client::UsbPlugEvent)> apply) {
    auto to_list = post_to(std::move(ui), owner, std::move(apply));
    for (;;) {
        auto event = co_await watch.next();
        if (!event || owner.expired()) co_return;
        to_list(std::move(*event));
    }
}

// The bus as a number, so that bus 10 comes after bus 2; none when it does not read as one.
std::optional<unsigned long> bus_number(const std::string& bus) {
    unsigned long value = 0;
    const char* end = bus.data() + bus.size();
    auto [at, error] = std::from_chars(bus.data(), end, value);
    // The whole text must be digits: "10" gives 10, while "10a" stops before the end and a value
    // too large sets `error`, and both give none.
    if (error != std::errc() || at != end || bus.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<client::UsbDevice> by_port(std::vector<client::UsbDevice> devices) {
    // `false` sorts before `true`: bus "2" gives (false, 2), "10" gives (false, 10) and "usb"
    // gives (true, 0), so they come in that order. The references point into the devices, so a key
    // must not outlive its comparison.
    auto key = [](const client::UsbDevice& d) {
        std::optional<unsigned long> bus = bus_number(d.info.bus_id);
        // Buses that read as numbers first, in their order; the others by their text.
        return std::tuple<bool, unsigned long, const std::string&, const std::vector<std::uint8_t>&,
                          usb::DeviceId>(!bus.has_value(), bus.value_or(0), d.info.bus_id,
                                         d.info.ports, d.info.id);
    };
    std::stable_sort(
        devices.begin(), devices.end(),
        [&](const client::UsbDevice& a, const client::UsbDevice& b) { return key(a) < key(b); });
    return devices;
}

struct DeviceList::Watch {
    rt::Task<void> task;
};

DeviceList::DeviceList(rt::Runtime& runtime, std::shared_ptr<Ui> ui,
                       std::shared_ptr<usb::Backend> usb)
    : runtime_(runtime), ui_(std::move(ui)), usb_(std::move(usb)) {}

DeviceList::~DeviceList() {
    // A loop waiting for an event notices that its list is gone only when the next one comes, so
    // it is ended here.
    if (watch_) watch_->task.abort();
}

std::shared_ptr<DeviceList> DeviceList::create(rt::Runtime& runtime, std::shared_ptr<Ui> ui,
                                               std::shared_ptr<usb::Backend> usb) {
    std::shared_ptr<DeviceList> self(new DeviceList(runtime, std::move(ui), std::move(usb)));
    // Both calls use `weak_from_this`, which is empty until a shared_ptr owns the object, so they
    // cannot move into the constructor.
    self->start_watch();
    self->refresh();
    return self;
}

void DeviceList::start_watch() {
    auto watch = client::watch_devices(usb_);
    if (!watch) {
        KLOG_WARN(kTarget, "No USB hotplug events", {"error", watch.error().text()});
        return;
    }
    auto apply = [](DeviceList& self, client::UsbPlugEvent event) {
        if (event.kind == client::UsbPlugEvent::Kind::Unplugged) {
            self.on_removed(event.left);
        } else {
            self.on_arrived(event.device);
        }
    };
    watch_ = std::make_unique<Watch>(
        Watch{runtime_.spawn(watch_loop(std::move(*watch), ui_, weak_from_this(), apply))});
}

void DeviceList::refresh() {
    run_job(runtime_, ui_, weak_from_this(), client::scan_devices(usb_),
            [](DeviceList& self, auto result) {
                // A failure at either level of the result leaves the old list and calls no
                // listener.
                if (!result || !*result) return;
                self.replace(std::move(**result));
            });
}

void DeviceList::replace(std::vector<client::UsbDevice> devices) {
    devices_ = by_port(std::move(devices));
    if (listener_.listed) listener_.listed();
}

void DeviceList::on_removed(std::uint64_t device_id) {
    refresh();
    if (listener_.removed) listener_.removed(device_id);
}

void DeviceList::on_arrived(const client::UsbDevice& device) {
    // `device` is copied, since the reference may be dead when the timer fires. The lock then
    // keeps the list alive through the listener's call.
    ui_->after(kArrivalDelay, [owner = weak_from_this(), device] {
        auto self = owner.lock();
        if (!self) return;
        self->refresh();
        if (self->listener_.arrived) self->listener_.arrived(device);
    });
}

}  // namespace korvane::app
