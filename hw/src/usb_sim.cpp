// The USB backend of the simulated bus: every operation is one bus request, every transfer one
// usb.in or usb.out request, and hot-plug events are the bus's usb.plugged and usb.unplugged.

#include <fmt/format.h>

#include "korvane/core/bytes.hpp"
#include "korvane/hw/simbus.hpp"
#include "usb_backend.hpp"

namespace korvane::usb {

namespace {

// The kind starts as Io, and just two exact detail strings change it: "cancelled" and "no device".
// A detail with any other wording, even a near match, stays Io, so both strings must match what
// the bus sends.
Error bus_error(const simbus::Error& e) {
    Error::Kind kind = Error::Kind::Io;
    if (e.detail == "cancelled") kind = Error::Kind::Cancelled;
    if (e.detail == "no device") kind = Error::Kind::Disconnected;
    return Error{kind, e.text()};
}

// Turns a failed parse of an answer into a bus error, so callers see bad data and a refused
// request through the same type; `what` names the answer at fault.
Error malformed(std::string_view what, const json::Error& e) {
    return bus_error(simbus::Error{fmt::format("malformed {}: {}", what, e.text())});
}

// Builds a DeviceInfo from the record form that usb.list and usb.plugged share. A failure gives no
// partial device, and the error is tied to `value` through the context.
std::expected<DeviceInfo, json::Error> read_device(const json::Value& value, json::Context c) {
    json::Record rec(value, "device", c, json::RecordForm::ObjectOnly);
    DeviceInfo d;
    d.id = rec.required<std::uint64_t>("device");
    d.bus_id = std::to_string(rec.required<std::uint64_t>("bus"));
    d.ports = rec.required<std::vector<std::uint8_t>>("ports");
    d.address = rec.defaulted<std::uint8_t>("address", 0);
    d.vendor_id = rec.required<std::uint16_t>("vendor");
    d.product_id = rec.required<std::uint16_t>("product");
    d.bcd_device = rec.defaulted<std::uint16_t>("bcd_device", 0);
    d.manufacturer = rec.optional<std::string>("manufacturer");
    d.product = rec.optional<std::string>("product_name");
    d.serial_number = rec.optional<std::string>("serial");
    std::string config = rec.defaulted<std::string>("config", "");
    // Problems with the fields read above are collected by the record and come out here, so `d`
    // and `config` count only once this check has passed.
    if (auto done = rec.finish(); !done) return std::unexpected(std::move(done.error()));
    // The new variable hides the namespace of the same name, but a name before `::` is looked up
    // only among namespaces, types and templates, so the call still compiles.
    auto bytes = bytes::from_hex(config);
    if (!bytes) return std::unexpected(c.error_after(value, "`config` is not hexadecimal"));
    auto configs = split_configurations(*bytes);
    if (!configs) {
        return std::unexpected(c.error_after(value, "`config` holds no whole configurations"));
    }
    d.configurations = std::move(*configs);
    return d;
}

// One open device on the bus. The bus knows it by `handle_`, which goes into every request;
// claim() and submit() take an answer, while release(), cancel() and closing look at none.
class SimHandle final : public detail::Handle {
  public:
    SimHandle(std::shared_ptr<simbus::Client> client, DeviceInfo info, std::uint64_t handle)
        : Handle(std::move(info)), client_(std::move(client)), handle_(handle) {}

    // A destructor cannot co_await, so the close is sent without waiting for its outcome. The
    // shared client is still alive here because the members are destroyed after this body.
    ~SimHandle() override { client_->send("usb.close", simbus::Params().set("handle", handle_)); }

    std::string describe() const override {
        return fmt::format("simulated device {} at {} (handle {})", info().id, info().location(),
                           handle_);
    }

    // Suspends until the bus answers, so the object must outlive the wait; a refusal comes back
    // through bus_error().
    rt::Async<std::expected<void, Error>> claim(std::uint8_t number) override {
        simbus::Params params;
        params.set("handle", handle_).set("interface", number);
        auto answer = co_await client_->call("usb.claim", std::move(params));
        if (!answer) co_return std::unexpected(bus_error(answer.error()));
        co_return std::expected<void, Error>{};
    }

    void release(std::uint8_t number) override {
        client_->send("usb.release",
                      simbus::Params().set("handle", handle_).set("interface", number));
    }

    // Starts one transfer and returns at once; `done` is called from the answer's callback. The
    // callbacks capture no `this`, so they do not depend on the handle still existing.
    void submit(std::uint8_t endpoint, std::vector<std::uint8_t> buffer,
                detail::TransferDone done) override {
        simbus::Params params;
        params.set("handle", handle_).set("endpoint", endpoint);
        // Bit 7 of a USB endpoint address gives the direction: 0x81 & 0x80 is not zero and goes to
        // usb.in, while 0x02 & 0x80 is zero and goes to usb.out.
        if (endpoint & 0x80) {
            // An IN transfer uses just the size of the buffer, as the limit; its contents are
            // dropped and the result carries a new vector.
            std::size_t length = buffer.size();
            params.set("length", length);
            client_->request("usb.in", params,
                             [length, done = std::move(done)](simbus::Answer answer) mutable {
                                 done(in_result(std::move(answer), length));
                             });
            return;
        }
        // The hex text must be made before the buffer moves into the callback below, which leaves
        // it without its bytes.
        params.set("data", bytes::hex(buffer));
        client_->request(
            "usb.out", params,
            [buffer = std::move(buffer), done = std::move(done)](simbus::Answer answer) mutable {
                // The caller gets its own buffer back on failure too, with the error set beside
                // it. The lambda is mutable so that this move is not a copy from a const capture.
                detail::TransferResult r{std::move(buffer), std::nullopt};
                if (!answer) r.error = bus_error(answer.error());
                done(std::move(r));
            });
    }

    // Names an endpoint, not a single transfer, and does not call `done` itself: a pending
    // transfer still ends through its own answer, where the detail "cancelled" becomes
    // Kind::Cancelled.
    void cancel(std::uint8_t endpoint) override {
        client_->send("usb.cancel",
                      simbus::Params().set("handle", handle_).set("endpoint", endpoint));
    }

  private:
    // Static, so the usb.in callback can use it without the handle. On every error path the
    // result's buffer stays empty.
    static detail::TransferResult in_result(simbus::Answer answer, std::size_t length) {
        detail::TransferResult r;
        if (!answer) {
            r.error = bus_error(answer.error());
            return r;
        }
        const json::Value* data = answer->find("data");
        // A missing `data`, one that is not a string and one that is not hex all end as nullopt,
        // and so share one error below.
        auto text = data ? data->as_string() : std::nullopt;
        auto bytes = text ? bytes::from_hex(*text) : std::nullopt;
        if (!bytes) {
            r.error =
                bus_error(simbus::Error{"malformed usb.in answer: `data` is not hexadecimal"});
        } else if (bytes->size() > length) {
            // With a length of 64, 65 bytes are refused whole, not cut short; 64 or fewer are a
            // success, so a short transfer is no error.
            r.error = Error{Error::Kind::Overflow,
                            fmt::format("simulated bus: {} bytes came for a transfer of {}",
                                        bytes->size(), length)};
        } else {
            r.buffer = std::move(*bytes);
        }
        return r;
    }

    std::shared_ptr<simbus::Client> client_;
    std::uint64_t handle_;
};

// Hands the bus's hot-plug events to one watch; the channel closes with the connection.
struct WatchSink {
    // Guards `events`, which deliver() sends on and close() resets.
    std::mutex mutex;
    rt::Sender<HotplugEvent> events;

    // Events of other names, and ones whose device cannot be read, are dropped without a word,
    // since a watch has no error path here. Parsing is done before the lock is taken.
    void deliver(std::string_view event, const json::Value& message) {
        HotplugEvent e;
        if (event == "usb.plugged") {
            const json::Value* device = message.find("device");
            if (!device) return;
            auto info = read_device(*device, json::Context{});
            if (!info) return;
            e.kind = HotplugEvent::Kind::Arrived;
            e.id = info->id;
            e.device = std::move(*info);
        } else if (event == "usb.unplugged") {
            // Here `device` is the bare id number, not a record as in usb.plugged; it is what ties
            // the departure to the id of an earlier arrival.
            const json::Value* device = message.find("device");
            auto id = device ? device->as_u64() : std::nullopt;
            if (!id) return;
            e.kind = HotplugEvent::Kind::Left;
            e.id = *id;
        } else {
            return;
        }
        std::lock_guard lock(mutex);
        events.send_now(std::move(e));
    }

    void close() {
        std::lock_guard lock(mutex);
        // The handlers may still hold the sink, so the sender is dropped explicitly instead of
        // waiting for the sink's destruction.
        events.reset();
    }
};

// Keeps no state but the client, which it shares with each handle it opens; a device can therefore
// outlive the backend.
class SimBackend final : public Backend {
  public:
    explicit SimBackend(std::shared_ptr<simbus::Client> client) : client_(std::move(client)) {}

    std::string_view name() const override { return "simulated bus"; }

    // One device that cannot be read fails the whole list, unlike a hot-plug event, which is
    // skipped.
    rt::Async<std::expected<std::vector<DeviceInfo>, Error>> list() override {
        simbus::Params none;
        auto answer = co_await client_->call("usb.list", std::move(none));
        if (!answer) co_return std::unexpected(bus_error(answer.error()));
        const json::Value* devices = answer->find("devices");
        if (!devices || devices->type() != json::Type::Array) {
            co_return std::unexpected(
                bus_error(simbus::Error{"malformed usb.list answer: no `devices` array"}));
        }
        std::vector<DeviceInfo> out;
        for (const json::Value& d : devices->elements()) {
            auto info = read_device(d, json::Context{});
            if (!info) co_return std::unexpected(malformed("usb.list answer", info.error()));
            out.push_back(std::move(*info));
        }
        co_return out;
    }

    std::expected<Watch, Error> watch() override {
        auto [tx, rx] = rt::unbounded_channel<HotplugEvent>();
        auto sink = std::make_shared<WatchSink>();
        // The sender must be in place before subscribe(), since events may be delivered from then
        // on.
        sink->events = std::move(tx);
        simbus::Client::Handlers handlers;
        handlers.event = [sink](std::string_view event, const json::Value& message) {
            sink->deliver(event, message);
        };
        handlers.closed = [sink] { sink->close(); };
        auto subscription =
            std::make_shared<simbus::Client::Subscription>(client_->subscribe(std::move(handlers)));
        // A connection already known to have failed gives an error, not a Watch; the new
        // subscription and receiver are then dropped with the locals.
        if (auto failure = client_->failure()) return std::unexpected(bus_error(*failure));
        return Watch(std::move(rx), std::move(subscription));
    }

    rt::Async<std::expected<Device, Error>> open(const DeviceInfo& device) override {
        // Copied before the co_await: `device` is a reference, and the caller's object may be gone
        // when the coroutine resumes.
        DeviceInfo info = device;
        simbus::Params params;
        params.set("device", info.id);
        auto answer = co_await client_->call("usb.open", std::move(params));
        if (!answer) co_return std::unexpected(bus_error(answer.error()));
        const json::Value* handle = answer->find("handle");
        // A missing handle and one that is no unsigned number are treated alike, so no SimHandle
        // is made without a number to close.
        auto h = handle ? handle->as_u64() : std::nullopt;
        if (!h) {
            co_return std::unexpected(
                bus_error(simbus::Error{"malformed usb.open answer: no `handle`"}));
        }
        auto impl = std::make_shared<SimHandle>(client_, std::move(info), *h);
        co_return Device(std::move(impl));
    }

  private:
    std::shared_ptr<simbus::Client> client_;
};

}  // namespace

// The one way to reach SimBackend from outside, as the class sits in an unnamed namespace.
std::shared_ptr<Backend> make_sim_backend(std::shared_ptr<simbus::Client> client) {
    return std::make_shared<SimBackend>(std::move(client));
}

}  // namespace korvane::usb
