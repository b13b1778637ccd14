#pragma once
// The plugged Korvanes: the USB hot-plug watch and the list the Device page's chooser shows.
// Every hot-plug event lists the devices again (an arrival once it has settled, half a second
// later) and is handed to the one listener, the Device page's controller.
//
// GUI thread only. The watch and the listings run on the runtime; their results come back
// through `Ui::post` and are dropped once the list is gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "korvane/app/ui.hpp"
#include "korvane/client/usb_device.hpp"

namespace korvane::rt {
class Runtime;
}
namespace korvane::usb {
class Backend;
}

namespace korvane::app {

// The wait after a hot-plug arrival before the device is listed and may be opened.
inline constexpr Duration kArrivalDelay = std::chrono::milliseconds(500);

// The order every page shows the boards in: by port, the bus first (as a number when it reads as
// one), then the hub ports from the root. The USB layer lists a board that restarted or was
// plugged in again last; by port it keeps its place.
std::vector<client::UsbDevice> by_port(std::vector<client::UsbDevice> devices);

class DeviceList : public std::enable_shared_from_this<DeviceList> {
  public:
    struct Listener {
        std::function<void(std::uint64_t device_id)> removed;   // at once
        std::function<void(const client::UsbDevice&)> arrived;  // kArrivalDelay after the event
        std::function<void()> listed;                           // a listing was applied
    };

    // Starts the watch (WARN "No USB hotplug events" when it cannot) and the first listing.
    static std::shared_ptr<DeviceList> create(rt::Runtime& runtime, std::shared_ptr<Ui> ui,
                                              std::shared_ptr<usb::Backend> usb);
    ~DeviceList();

    // By port (`by_port`).
    const std::vector<client::UsbDevice>& devices() const { return devices_; }

    // Lists the devices again; a failed listing leaves the list as it is, without trace.
    void refresh();
    // The listing an open brought back when it found several devices, in any order.
    void replace(std::vector<client::UsbDevice> devices);
    void listen(Listener listener) { listener_ = std::move(listener); }

  private:
    struct Watch;
    DeviceList(rt::Runtime& runtime, std::shared_ptr<Ui> ui, std::shared_ptr<usb::Backend> usb);
    void start_watch();
    void on_removed(std::uint64_t device_id);
    void on_arrived(const client::UsbDevice& device);

    rt::Runtime& runtime_;
    std::shared_ptr<Ui> ui_;
    std::shared_ptr<usb::Backend> usb_;
    std::unique_ptr<Watch> watch_;
    std::vector<client::UsbDevice> devices_;
    Listener listener_;
};

}  // namespace korvane::app
