// The libusb backend: one context and one event thread for every device. Listing describes each
// device once (its strings need the device opened, which may be refused) and keeps the
// description for as long as the device stays plugged. Hot-plug uses libusb's callbacks where it
// has them, else a comparison of the device list at a fixed interval; either way a separate
// thread compares the lists, since describing a device must not run on the event thread.

#include "usb_libusb.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "korvane/core/bytes.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "usb_backend.hpp"

namespace korvane::usb {

namespace detail {

namespace {
void put(std::vector<std::uint8_t>& out, const unsigned char* extra, int length) {
    // A descriptor without extra bytes has a null pointer or a zero length and adds nothing to the
    // output.
    if (extra != nullptr && length > 0) out.insert(out.end(), extra, extra + length);
}
}  // namespace

// Rebuilds the configuration as one byte string from the parsed structure: the 9-byte header, then
// the alternate settings of the interfaces with their endpoints, the extra bytes of a descriptor
// following directly after it. The nesting order matters, because a reader of such a string
// assigns an endpoint to the interface descriptor before it.
std::vector<std::uint8_t> raw_configuration(const libusb_config_descriptor& c) {
    // The two zeros after the type byte hold the place of the total length, which is not known
    // until everything has been appended.
    std::vector<std::uint8_t> out{9,
                                  LIBUSB_DT_CONFIG,
                                  0,
                                  0,
                                  c.bNumInterfaces,
                                  c.bConfigurationValue,
                                  c.iConfiguration,
                                  c.bmAttributes,
                                  c.MaxPower};
    put(out, c.extra, c.extra_length);
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        const libusb_interface& iface = c.interface[i];
        for (int a = 0; a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& d = iface.altsetting[a];
            out.insert(out.end(), {9, LIBUSB_DT_INTERFACE, d.bInterfaceNumber, d.bAlternateSetting,
                                   d.bNumEndpoints, d.bInterfaceClass, d.bInterfaceSubClass,
                                   d.bInterfaceProtocol, d.iInterface});
            put(out, d.extra, d.extra_length);
            for (int e = 0; e < d.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = d.endpoint[e];
                // An endpoint descriptor is 7 bytes long, or 9 in the audio form with its refresh
                // and synch address fields. The length byte written here has to agree with the
                // fields that follow, or a parser would lose its place.
                bool audio = ep.bLength >= 9;
                out.insert(out.end(), {static_cast<std::uint8_t>(audio ? 9 : 7), LIBUSB_DT_ENDPOINT,
                                       ep.bEndpointAddress, ep.bmAttributes});
                bytes::append_le16(out, ep.wMaxPacketSize);
                out.push_back(ep.bInterval);
                if (audio) {
                    out.push_back(ep.bRefresh);
                    out.push_back(ep.bSynchAddress);
                }
                put(out, ep.extra, ep.extra_length);
            }
        }
    }
    // The total counts the header and the extra bytes too. One interface with two plain endpoints
    // and no extras gives 9 + 9 + 7 + 7 = 32, stored low byte first as 0x20, 0x00.
    auto total = bytes::le16(static_cast<std::uint16_t>(out.size()));
    out[2] = total[0];
    out[3] = total[1];
    return out;
}

}  // namespace detail

namespace {

constexpr std::string_view kTarget = log::targets::kHwUsb;

// Maps a libusb return code to the error kind that callers can act on; a code without a case of
// its own stays Io, with libusb's text telling the difference.
Error libusb_error(int code) {
    Error::Kind kind = Error::Kind::Io;
    switch (code) {
        case LIBUSB_ERROR_NO_DEVICE:
            kind = Error::Kind::Disconnected;
            break;
        case LIBUSB_ERROR_ACCESS:
            kind = Error::Kind::Access;
            break;
        case LIBUSB_ERROR_BUSY:
            kind = Error::Kind::Busy;
            break;
        case LIBUSB_ERROR_NOT_FOUND:
            kind = Error::Kind::NotFound;
            break;
        case LIBUSB_ERROR_TIMEOUT:
            kind = Error::Kind::TimedOut;
            break;
        case LIBUSB_ERROR_PIPE:
            kind = Error::Kind::Stall;
            break;
        case LIBUSB_ERROR_OVERFLOW:
            kind = Error::Kind::Overflow;
            break;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            kind = Error::Kind::Unsupported;
            break;
        case LIBUSB_ERROR_INVALID_PARAM:
            kind = Error::Kind::Invalid;
            break;
        default:
            break;
    }
    return Error{kind, libusb_strerror(code)};
}

// The counterpart of libusb_error for a transfer that was accepted and ended later. Its status
// values are a separate enumeration from the return codes, so the two must not be mixed. No value
// means success.
std::optional<Error> transfer_error(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return std::nullopt;
        case LIBUSB_TRANSFER_CANCELLED:
            return Error{Error::Kind::Cancelled, "the transfer was cancelled"};
        case LIBUSB_TRANSFER_NO_DEVICE:
            return Error{Error::Kind::Disconnected, "the device is gone"};
        case LIBUSB_TRANSFER_TIMED_OUT:
            return Error{Error::Kind::TimedOut, "the transfer timed out"};
        case LIBUSB_TRANSFER_STALL:
            return Error{Error::Kind::Stall, "the endpoint stalled"};
        case LIBUSB_TRANSFER_OVERFLOW:
            return Error{Error::Kind::Overflow, "the device sent more than was asked for"};
        default:
            return Error{Error::Kind::Io, "the transfer failed"};
    }
}

// A string descriptor in UTF-8, read in the device's first language.
std::optional<std::string> read_string(libusb_device_handle* h, std::uint8_t index) {
    // Index 0 is how a device descriptor says that it has no such string; reading it would return
    // the language table instead.
    if (index == 0) return std::nullopt;
    unsigned char langs[255];
    int n = libusb_get_string_descriptor(h, 0, 0, langs, sizeof langs);
    // The language table is a 2-byte header followed by 2-byte language ids, so fewer than 4 bytes
    // means there is no language to ask in.
    if (n < 4) return std::nullopt;
    std::uint16_t lang = static_cast<std::uint16_t>(langs[2] | langs[3] << 8);
    unsigned char buf[255];
    n = libusb_get_string_descriptor(h, index, lang, buf, sizeof buf);
    if (n < 2 || buf[1] != LIBUSB_DT_STRING) return std::nullopt;
    // Takes the smaller of the bytes received and the length the descriptor declares, so that
    // neither a short read nor a wrong length byte makes the loop read bytes that were not filled
    // in.
    int length = std::min<int>(n, buf[0]);
    std::string out;
    // The text starts after the 2-byte header and is UTF-16, low byte first. An odd byte at the
    // end is ignored.
    for (int i = 2; i + 1 < length; i += 2) {
        char32_t c = static_cast<char32_t>(buf[i] | buf[i + 1] << 8);
        // A high surrogate followed by a low one forms a single character. 0xD83D, 0xDE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step of i skips the second half.
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < length) {
            char32_t low = static_cast<char32_t>(buf[i + 2] | buf[i + 3] << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        // UTF-8 by size of the code point: 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC, and
        // 0x1F600 becomes F0 9F 98 80.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Gathers what can be had and leaves the rest at its defaults, so a device that cannot be opened
// is still listed, without strings. It does blocking device I/O; info_of therefore calls it
// without holding the context's mutex.
DeviceInfo describe_device(libusb_device* dev, DeviceId id) {
    DeviceInfo info;
    info.id = id;
    info.bus_id = std::to_string(libusb_get_bus_number(dev));
    std::uint8_t ports[8];
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    // Zero means that the device has no port path, as with a root hub, and a negative value is an
    // error; both leave the list empty.
    if (n > 0) info.ports.assign(ports, ports + n);
    info.address = libusb_get_device_address(dev);
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) == 0) {
        info.vendor_id = desc.idVendor;
        info.product_id = desc.idProduct;
        info.bcd_device = desc.bcdDevice;
        for (std::uint8_t i = 0; i < desc.bNumConfigurations; ++i) {
            libusb_config_descriptor* config = nullptr;
            // A configuration that cannot be read is skipped, so a position in info.configurations
            // need not equal the descriptor index.
            if (libusb_get_config_descriptor(dev, i, &config) != 0) continue;
            info.configurations.push_back(detail::raw_configuration(*config));
            libusb_free_config_descriptor(config);
        }
        libusb_device_handle* h = nullptr;
        if (libusb_open(dev, &h) == 0) {
            info.manufacturer = read_string(h, desc.iManufacturer);
            info.product = read_string(h, desc.iProduct);
            info.serial_number = read_string(h, desc.iSerialNumber);
            libusb_close(h);
        }
    }
    return info;
}

// The one context, its event thread, and the descriptions of the devices seen.
class Context : public std::enable_shared_from_this<Context> {
  public:
    // Takes over ctx, which must be initialised; the destructor ends it. The thread starts here
    // and uses ctx_ and stop_, both of which are initialised before the body runs.
    explicit Context(libusb_context* ctx) : ctx_(ctx) {
        events_ = std::thread([this] {
            while (!stop_.load()) {
                // The 200 ms limit bounds how long the loop can go without looking at stop_ when
                // no event arrives.
                timeval tv{0, 200000};
                libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
            }
        });
    }
    ~Context() {
        stop_.store(true);
        // Wakes the event thread out of its wait, so the join need not sit out the timeout. The
        // devices are released after the join and before libusb_exit, since they belong to the
        // context.
        libusb_interrupt_event_handler(ctx_);
        events_.join();
        for (auto& [dev, entry] : known_) libusb_unref_device(dev);
        libusb_exit(ctx_);
    }

    libusb_context* get() const { return ctx_; }

    // The devices plugged in now, each with its description and a reference that the caller
    // releases with `libusb_unref_device`.
    std::expected<std::vector<std::pair<libusb_device*, DeviceInfo>>, Error> snapshot() {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        // A negative count is a libusb error code, and no list was allocated in that case.
        if (n < 0) return std::unexpected(libusb_error(static_cast<int>(n)));
        std::vector<std::pair<libusb_device*, DeviceInfo>> out;
        std::set<libusb_device*> present;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device* dev = list[i];
            present.insert(dev);
            // Takes a reference for the caller, because freeing the list below drops the list's
            // own references.
            out.emplace_back(libusb_ref_device(dev), info_of(dev));
        }
        libusb_free_device_list(list, 1);
        // Forgets the devices that are no longer in the list. The lock is taken after the loop
        // because info_of locks the same non-recursive mutex itself.
        std::lock_guard lock(mutex_);
        for (auto it = known_.begin(); it != known_.end();) {
            if (present.contains(it->first)) {
                ++it;
            } else {
                libusb_unref_device(it->first);
                it = known_.erase(it);
            }
        }
        return out;
    }

    // A new reference to the plugged device with this id, or null.
    libusb_device* find(DeviceId id) {
        // Searches the descriptions without asking libusb for a new list, so an id is found once a
        // snapshot has recorded it and until a later snapshot drops it. The reference is taken
        // under the lock, before another thread's snapshot could release the entry.
        std::lock_guard lock(mutex_);
        for (auto& [dev, info] : known_) {
            if (info.id == id) return libusb_ref_device(dev);
        }
        return nullptr;
    }

  private:
    // Returns the stored description, or makes one with the mutex released, so that a slow device
    // does not hold up find or other snapshots.
    DeviceInfo info_of(libusb_device* dev) {
        DeviceId id;
        {
            std::lock_guard lock(mutex_);
            if (auto it = known_.find(dev); it != known_.end()) return it->second;
            id = ++last_id_;
        }
        DeviceInfo info = describe_device(dev, id);
        std::lock_guard lock(mutex_);
        // Two threads may describe the same new device at once. If they drew ids 5 and 6 and the
        // first stored its entry, emplace leaves that in place and both return id 5; id 6 goes
        // unused. The reference is taken just for the entry that was added.
        auto [it, added] = known_.emplace(dev, info);
        if (added) libusb_ref_device(dev);
        return it->second;
    }

    libusb_context* ctx_;
    std::atomic<bool> stop_{false};
    std::thread events_;
    std::mutex mutex_;
    // Keyed by pointer, with one reference held per key. While the entry exists libusb cannot free
    // the device and reuse its address for another one, which would then inherit the wrong
    // description and id.
    std::map<libusb_device*, DeviceInfo> known_;
    DeviceId last_id_ = 0;
};

// Transfers in flight on one handle, so that they can be cancelled by endpoint.
struct InFlight {
    std::mutex mutex;
    std::set<libusb_transfer*> transfers;
};

// What one transfer needs until its callback: libusb works directly on the buffer's memory, so it
// has to stay in place until then. The shared in_flight lets the callback do its bookkeeping
// without touching the handle.
struct PendingTransfer {
    std::vector<std::uint8_t> buffer;
    detail::TransferDone done;
    std::shared_ptr<InFlight> in_flight;
};

void LIBUSB_CALL transfer_done(libusb_transfer* t) {
    // Takes back the ownership that submit handed to libusb through user_data, so the record is
    // freed on return.
    std::unique_ptr<PendingTransfer> p(static_cast<PendingTransfer*>(t->user_data));
    {
        std::lock_guard lock(p->in_flight->mutex);
        // The transfer leaves the set before it is freed, under the lock that cancel holds while
        // it walks the set; cancel therefore cannot reach a freed transfer.
        p->in_flight->transfers.erase(t);
    }
    detail::TransferResult r;
    r.error = transfer_error(t->status);
    bool in = (t->endpoint & 0x80) != 0;
    // Bit 7 of the endpoint address marks IN. A read that asked for 16384 bytes and got 512
    // returns 512, and bytes that arrived before an error or a cancellation are kept alongside the
    // error.
    if (in) p->buffer.resize(static_cast<std::size_t>(std::max(t->actual_length, 0)));
    r.buffer = std::move(p->buffer);
    libusb_free_transfer(t);
    // Runs with no lock held, so that done may submit the next transfer on the same handle, which
    // takes the in-flight mutex again.
    p->done(std::move(r));
}

class LibusbHandle final : public detail::Handle {
  public:
    LibusbHandle(std::shared_ptr<Context> context, DeviceInfo info, libusb_device_handle* h)
        : Handle(std::move(info)), context_(std::move(context)), h_(h) {}
    // The handle is closed while context_ is still held, as members are destroyed after this body;
    // libusb_exit thus cannot come before the close.
    ~LibusbHandle() override { libusb_close(h_); }

    std::string describe() const override {
        return fmt::format("libusb device {} at {} (address {})", info().id, info().location(),
                           info().address);
    }

    rt::Async<std::expected<void, Error>> claim(std::uint8_t number) override {
        auto* runtime = rt::current_runtime();
        // Claiming can block, so it runs off the coroutine's thread. The job uses this, which
        // means the handle must stay alive until the claim completes.
        auto job = [this, number]() -> int {
            // Asks libusb to detach a kernel driver on claim and to reattach it on release. The
            // result is ignored because not every platform supports this; the claim itself then
            // reports whether the interface can be had.
            libusb_set_auto_detach_kernel_driver(h_, 1);
            return libusb_claim_interface(h_, number);
        };
        int r = co_await runtime->run_blocking(job);
        if (r != 0) co_return std::unexpected(libusb_error(r));
        co_return std::expected<void, Error>{};
    }

    void release(std::uint8_t number) override { libusb_release_interface(h_, number); }

    void submit(std::uint8_t endpoint, std::vector<std::uint8_t> buffer,
                detail::TransferDone done) override {
        // Zero is the number of isochronous packets, which a bulk transfer does not have.
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (t == nullptr) {
            done(
                detail::TransferResult{std::move(buffer), Error{Error::Kind::Io, "out of memory"}});
            return;
        }
        // The buffer moves into the record first, and its data pointer is taken from there,
        // because that is the memory which lives as long as the transfer. The final 0 in the fill
        // call means no timeout: a transfer ends by completing, failing or being cancelled.
        auto* p = new PendingTransfer{std::move(buffer), std::move(done), in_flight_};
        libusb_fill_bulk_transfer(t, h_, endpoint, p->buffer.data(),
                                  static_cast<int>(p->buffer.size()), transfer_done, p, 0);
        // Held across both the submit and the insert. The event thread may complete the transfer
        // at once, but its callback waits here for the mutex, so the erase cannot come before the
        // insert and leave a dead pointer in the set.
        std::unique_lock lock(in_flight_->mutex);
        int r = libusb_submit_transfer(t);
        if (r != 0) {
            // No callback follows a refused submit, so the record is reclaimed here. The lock is
            // dropped first because done may call back into submit or cancel.
            lock.unlock();
            std::unique_ptr<PendingTransfer> owned(p);
            libusb_free_transfer(t);
            owned->done(detail::TransferResult{std::move(owned->buffer), libusb_error(r)});
            return;
        }
        in_flight_->transfers.insert(t);
    }

    void cancel(std::uint8_t endpoint) override {
        // Holding the mutex keeps the transfers in the set allocated. Cancelling merely requests
        // the end; a transfer leaves the set when its callback runs on the event thread.
        std::lock_guard lock(in_flight_->mutex);
        for (libusb_transfer* t : in_flight_->transfers) {
            if (t->endpoint == endpoint) libusb_cancel_transfer(t);
        }
    }

  private:
    std::shared_ptr<Context> context_;
    libusb_device_handle* h_;
    std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
};

// ---------------------------------------------------------------------------------------------
// Watches

struct WatchState {
    std::mutex mutex;
    std::condition_variable cv;
    // Both flags are guarded by mutex. changed may stand for several hot-plug events, since one
    // comparison of the lists covers them together.
    bool changed = false;
    bool stop = false;
};

// libusb calls back with a plain pointer; watches are found by number so that a callback that
// races with the end of its watch finds nothing. The registry is never destroyed: the event
// thread of the process's own context runs to the very end and may call back while the
// process's statics are being destroyed.
struct WatchRegistry {
    std::mutex mutex;
    // Weak, so the registry does not keep a finished watch's state alive.
    std::map<std::uintptr_t, std::weak_ptr<WatchState>> watches;
    std::uintptr_t last = 0;
};

WatchRegistry& watch_registry() {
    static auto* registry = new WatchRegistry;
    return *registry;
}

int LIBUSB_CALL hotplug_changed(libusb_context*, libusb_device*, libusb_hotplug_event,
                                void* user_data) {
    // Runs on the event thread, so it just sets a flag and wakes the watch's thread. The strong
    // reference taken under the registry lock keeps the state alive after that lock is released,
    // even if the watch ends meanwhile.
    std::shared_ptr<WatchState> state;
    {
        auto& registry = watch_registry();
        std::lock_guard lock(registry.mutex);
        auto it = registry.watches.find(reinterpret_cast<std::uintptr_t>(user_data));
        if (it != registry.watches.end()) state = it->second.lock();
    }
    if (state) {
        std::lock_guard lock(state->mutex);
        state->changed = true;
        state->cv.notify_all();
    }
    // Zero keeps the callback registered; a return of 1 would make libusb remove it after the
    // first event.
    return 0;
}

class LibusbWatch {
  public:
    LibusbWatch(std::shared_ptr<Context> context, LibusbOptions options,
                rt::Sender<HotplugEvent> events)
        : context_(std::move(context)), events_(std::move(events)) {
        {
            auto& registry = watch_registry();
            std::lock_guard lock(registry.mutex);
            // The number is entered before the callback is registered, since the event thread
            // could call back at once and would otherwise find nothing. Numbers start at 1 and are
            // not reused when a watch ends.
            number_ = ++registry.last;
            registry.watches.emplace(number_, state_);
        }
        if (options.hotplug && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            // Registered before the first snapshot, so a device that arrives in between is either
            // in that snapshot or sets changed. The vendor filter limits what wakes the thread
            // early; the comparison itself covers devices of other vendors too, at the latest
            // after the interval.
            int r = libusb_hotplug_register_callback(
                context_->get(),
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                static_cast<libusb_hotplug_flag>(0), options.hotplug_vendor,
                LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, hotplug_changed,
                reinterpret_cast<void*>(number_), &callback_);
            if (r == LIBUSB_SUCCESS) {
                registered_ = true;
            } else {
                KLOG_WARN(kTarget,
                          "USB hot-plug registration failed, comparing the device list instead",
                          {"error", libusb_error(r).text()});
            }
        }
        // The devices already plugged in are not news.
        auto now = context_->snapshot();
        if (now) {
            // The references that came with the snapshot pass to known_.
            for (auto& [dev, info] : *now) known_.emplace(dev, info.id);
        }
        // With callbacks working, the comparison still runs every 5 seconds as a fallback; without
        // them, the poll interval decides how soon a change is noticed.
        interval_ = registered_ ? std::chrono::milliseconds(5000) : options.poll_interval;
        // Started last, when known_ and interval_ are set. From here until the join in the
        // destructor known_ belongs to this thread, which is why it has no lock.
        thread_ = std::thread([this] { run(); });
    }

    ~LibusbWatch() {
        // Callbacks are stopped first, then the number is removed so that a late one finds
        // nothing, and the thread is joined before its references are released.
        if (registered_) libusb_hotplug_deregister_callback(context_->get(), callback_);
        {
            auto& registry = watch_registry();
            std::lock_guard lock(registry.mutex);
            registry.watches.erase(number_);
        }
        {
            // Set under the mutex so that the change cannot fall between the thread's check of the
            // flags and its going to sleep, where the notification would be lost.
            std::lock_guard lock(state_->mutex);
            state_->stop = true;
        }
        state_->cv.notify_all();
        thread_.join();
        for (auto& [dev, id] : known_) libusb_unref_device(dev);
    }

  private:
    void run() {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            // Returns on stop, on a reported change or when the interval is over; the last two
            // both lead to a comparison.
            state_->cv.wait_for(lock, interval_, [&] { return state_->stop || state_->changed; });
            if (state_->stop) return;
            // Cleared before the comparison, so a change reported while it runs sets the flag
            // again and causes another pass. The mutex is released meanwhile because the event
            // thread needs it in hotplug_changed, and describing a device may itself depend on
            // that thread.
            state_->changed = false;
            lock.unlock();
            compare();
            lock.lock();
        }
    }

    // Arrivals and departures since the last look, in that order.
    void compare() {
        auto now = context_->snapshot();
        // A failed listing leaves known_ as it was; treating it as an empty list would report the
        // known devices as gone.
        if (!now) return;
        std::map<libusb_device*, DeviceId> seen;
        for (auto& [dev, info] : *now) {
            if (known_.contains(dev)) {
                // known_ already holds a reference to this device, so the snapshot's extra one is
                // returned. For an arrival the snapshot's reference is kept and passes to known_
                // through seen.
                libusb_unref_device(dev);
                seen.emplace(dev, info.id);
                continue;
            }
            seen.emplace(dev, info.id);
            // The id is read before info is moved from, as the elements of a braced list are
            // evaluated from left to right.
            HotplugEvent e{HotplugEvent::Kind::Arrived, info.id, std::move(info)};
            events_.send_now(std::move(e));
        }
        for (auto& [dev, id] : known_) {
            if (seen.contains(dev)) continue;
            // A departure carries the id with an empty description, so the receiver has to match
            // it with the earlier arrival or listing.
            HotplugEvent e{HotplugEvent::Kind::Left, id, {}};
            events_.send_now(std::move(e));
            libusb_unref_device(dev);
        }
        // The departed devices have given up their references above, so seen now holds exactly one
        // for each of its entries.
        known_ = std::move(seen);
    }

    std::shared_ptr<Context> context_;
    rt::Sender<HotplugEvent> events_;
    std::shared_ptr<WatchState> state_ = std::make_shared<WatchState>();
    std::uintptr_t number_ = 0;
    bool registered_ = false;
    libusb_hotplug_callback_handle callback_ = 0;
    std::chrono::milliseconds interval_{1000};
    std::map<libusb_device*, DeviceId> known_;  // each holds a reference
    std::thread thread_;
};

class LibusbBackend final : public Backend {
  public:
    // Either context is set or failure is; the operations check failure_ first, because context_
    // is null when libusb did not start.
    LibusbBackend(std::shared_ptr<Context> context, std::optional<Error> failure,
                  LibusbOptions options)
        : context_(std::move(context)), failure_(std::move(failure)), options_(options) {}

    std::string_view name() const override { return "libusb"; }

    rt::Async<std::expected<std::vector<DeviceInfo>, Error>> list() override {
        if (failure_) co_return std::unexpected(*failure_);
        auto* runtime = rt::current_runtime();
        // The job holds its own share of the context, so it does not depend on the backend while
        // it runs on another thread.
        auto context = context_;
        auto job = [context]() { return context->snapshot(); };
        auto now = co_await runtime->run_blocking(job);
        if (!now) co_return std::unexpected(std::move(now.error()));
        std::vector<DeviceInfo> out;
        for (auto& [dev, info] : *now) {
            // The descriptions stand on their own, so the snapshot's references are returned here;
            // open later finds the device again by its id.
            libusb_unref_device(dev);
            out.push_back(std::move(info));
        }
        co_return out;
    }

    std::expected<Watch, Error> watch() override {
        if (failure_) return std::unexpected(*failure_);
        auto [tx, rx] = rt::unbounded_channel<HotplugEvent>();
        auto source = std::make_shared<LibusbWatch>(context_, options_, std::move(tx));
        return Watch(std::move(rx), std::move(source));
    }

    rt::Async<std::expected<Device, Error>> open(const DeviceInfo& device) override {
        if (failure_) co_return std::unexpected(*failure_);
        // Copied so that the job and the new handle do not use the caller's reference after the
        // coroutine has been suspended.
        DeviceInfo info = device;
        auto* runtime = rt::current_runtime();
        auto context = context_;
        // Capturing by reference works because the locals live in the coroutine's frame, which
        // stays suspended until the job is done.
        auto job = [&]() -> std::expected<libusb_device_handle*, Error> {
            libusb_device* dev = context->find(info.id);
            if (dev == nullptr) {
                return std::unexpected(Error{Error::Kind::Disconnected, "the device is gone"});
            }
            libusb_device_handle* h = nullptr;
            int r = libusb_open(dev, &h);
            // An open handle keeps its own reference to the device, so the one from find is
            // returned whether or not the open succeeded.
            libusb_unref_device(dev);
            if (r != 0) return std::unexpected(libusb_error(r));
            return h;
        };
        auto opened = co_await runtime->run_blocking(job);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        auto handle = std::make_shared<LibusbHandle>(context_, std::move(info), *opened);
        co_return Device(std::move(handle));
    }

  private:
    std::shared_ptr<Context> context_;
    std::optional<Error> failure_;
    LibusbOptions options_;
};

}  // namespace

// Returns a backend even when libusb cannot start: the error is stored, and list, watch and open
// report it to their callers.
std::shared_ptr<Backend> make_libusb_backend(LibusbOptions options) {
    libusb_context* ctx = nullptr;
    int r = libusb_init(&ctx);
    if (r != 0) {
        KLOG_WARN(kTarget, "libusb could not start", {"error", libusb_error(r).text()});
        return std::make_shared<LibusbBackend>(nullptr, libusb_error(r), options);
    }
    return std::make_shared<LibusbBackend>(std::make_shared<Context>(ctx), std::nullopt, options);
}

}  // namespace korvane::usb
