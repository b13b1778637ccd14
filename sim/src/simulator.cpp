/*
 * Answers the JSON lines that applications send over the simulated bus and moves bulk transfers
 * between them and the boards' firmware. A request goes through handle to one operation, which
 * replies at once or leaves a Pending in the queue of its device. OUT data reaches the firmware
 * through take_out, and what the firmware sends back enters by send_in and is matched to waiting
 * reads by pump. Boards come and go through plug, unplug and the timers of restart. Each plugging
 * gets a new device number, which ties together apps_, pending_ and the handles and lets late
 * timers see that their device has gone.
 */
#include "simulator.hpp"

#include <fmt/format.h>
#include <asio/post.hpp>

#include <algorithm>

#include "korvane/core/bytes.hpp"

namespace korvane::sim {

using simbus::JsonWriter;

namespace {

// A missing member and one that as_u64 turns down both come back as nullopt, so callers need one
// check for the two cases.
std::optional<std::uint64_t> u64(const json::Value& message, std::string_view name) {
    const json::Value* v = message.find(name);
    return v ? v->as_u64() : std::nullopt;
}

// Upper limit of one frame of babble; pump splits a larger amount into several frames.
constexpr std::size_t kNoiseSize = 1024;

// A frame of a protocol version the host does not speak, so that it is thrown away whole and
// never taken for the reply to a request.
Bytes noise(std::size_t size) {
    // The four header bytes count towards the size, so smaller sizes are raised to 4. A size of 10
    // gives the two version bytes, a length field of 6 and the bytes 04 to 09.
    size = std::max<std::size_t>(size, 4);
    Bytes out{0x02, 0xEE};
    put_u16(out, static_cast<std::uint16_t>(size - 4));
    for (std::size_t i = 4; i < size; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
}

}  // namespace

Simulator::Simulator(asio::io_context& io) : io_(io) {
    // Made in the body because it is handed this object, whose members must all be constructed by
    // then. The result may be null, and the code below tests it before use.
    boot_mode_ = make_boot_mode(*this);
}

// Members are destroyed in reverse order of declaration, and boot_mode_ is declared before
// boards_, so without the explicit reset it would outlive the boards and the queues.
Simulator::~Simulator() {
    // The boot mode may still hold boards; it goes first.
    boot_mode_.reset();
}

// ---------------------------------------------------------------------------------------------
// Connections

void Simulator::connected(const std::shared_ptr<Peer>& peer) {
    // Held weakly: the simulator does not keep a connection alive, and every reply has to lock the
    // pointer first.
    peers_.push_back(peer);
}

void Simulator::disconnected(const Peer& peer) {
    // Entries that no longer lock go too, which also covers a call made while the peer is being
    // destroyed.
    std::erase_if(peers_, [&](const std::weak_ptr<Peer>& p) {
        auto s = p.lock();
        return !s || s.get() == &peer;
    });
    // Its handles close; what they had pending is dropped with them.
    for (auto it = handles_.begin(); it != handles_.end();) {
        auto owner = it->second.owner.lock();
        // Only a handle whose owner is alive and is someone else survives. A handle with an
        // expired owner is closed here as well, since nobody could use or close it any more.
        if (owner && owner.get() != &peer) {
            ++it;
            continue;
        }
        // Every device's queue is searched, and nothing is answered because there is no one left
        // to read it. A paced transfer removed here is simply not found when carry next runs.
        for (auto& [device, queue] : pending_) {
            std::erase_if(queue, [&](const Pending& p) { return p.handle == it->first; });
        }
        it = handles_.erase(it);
    }
}

// The line must bring its own line end. A peer's send must not come back into connected or
// disconnected, as both change peers_ while this loop walks it.
void Simulator::broadcast(const std::string& line) {
    std::erase_if(peers_, [](const std::weak_ptr<Peer>& p) { return p.expired(); });
    for (auto& p : peers_) {
        if (auto s = p.lock()) s->send(line);
    }
}

// The members are finished JSON text without braces and are not escaped here. Id 7 with "handle":3
// gives {"id":7,"ok":true,"handle":3}. A peer that has gone gets no reply, and that is not an
// error.
void Simulator::ok(const std::weak_ptr<Peer>& peer, std::uint64_t id, std::string_view members) {
    auto p = peer.lock();
    if (!p) return;
    std::string line = fmt::format("{{\"id\":{},\"ok\":true", id);
    if (!members.empty()) {
        line += ',';
        line += members;
    }
    line += "}\n";
    p->send(std::move(line));
}

void Simulator::fail(const std::weak_ptr<Peer>& peer, std::uint64_t id, std::string_view error) {
    auto p = peer.lock();
    if (!p) return;
    p->send(fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}\n", id, simbus::quote(error)));
}

void Simulator::handle(const std::shared_ptr<Peer>& peer, std::string_view line) {
    auto parsed = json::parse(line);
    // Without a usable id there is nothing to address a reply to, so such lines are dropped in
    // silence; id 0 counts as none. From here on each fault is answered with fail.
    if (!parsed || parsed->type() != json::Type::Object) return;
    const json::Value& message = *parsed;
    auto id = u64(message, "id");
    const json::Value* op_value = message.find("op");
    auto op = op_value ? op_value->as_string() : std::nullopt;
    if (!id || *id == 0) return;
    if (!op) {
        fail(peer, *id, "a request needs an op");
        return;
    }
    // The request refers to the parsed message, which lives only until this call returns. An
    // operation that answers later must copy what it needs into a Pending.
    Request r{peer, *id, message};
    if (*op == "usb.list") return usb_list(r);
    if (*op == "usb.open") return usb_open(r);
    if (*op == "usb.claim") return usb_claim(r, true);
    if (*op == "usb.release") return usb_claim(r, false);
    if (*op == "usb.close") return usb_close(r);
    if (*op == "usb.out") return usb_out(r);
    if (*op == "usb.in") return usb_in(r);
    if (*op == "usb.cancel") return usb_cancel(r);
    if (*op == "serial.list") return serial_list(r);
    if (*op == "serial.lines") return serial_lines(r);
    fail(peer, *id, fmt::format("unknown op {}", *op));
}

// ---------------------------------------------------------------------------------------------
// Devices on the bus

std::string Simulator::device_json(const Appearance& app) const {
    // Serves both the plugged event and usb.list, so an application reads one shape in both. The
    // strings a board lacks are left out rather than written empty.
    const Board& b = *app.board;
    JsonWriter w;
    w.begin_object().member("device", b.device).member("bus", b.bus).key("ports").begin_array();
    for (auto p : b.ports) w.value(p);
    w.end_array()
        .member("address", app.address)
        .member("vendor", b.vendor)
        .member("product", b.product)
        .member("bcd_device", b.bcd_device);
    if (b.manufacturer) w.member("manufacturer", *b.manufacturer);
    if (b.product_name) w.member("product_name", *b.product_name);
    if (b.serial) w.member("serial", *b.serial);
    w.member("config", bytes::hex(b.config)).end_object();
    return w.take();
}

void Simulator::plug(Board& board) {
    // A second call for a plugged board does nothing. The board must already be in boards_,
    // because at throws for an unknown name.
    if (board.plugged) return;
    auto shared = boards_.at(board.name);
    board.plugged = true;
    board.device = ++last_device_;
    Appearance app;
    app.board = shared;
    if (board.address != 0) {
        app.address = board.address;
    } else {
        // An address of 0 on the board asks for the next one in turn. The counter starts at 1 and
        // stays within 1 to 127: 126 is followed by 127, and 127 % 127 + 1 gives 1 again.
        app.address = last_address_;
        last_address_ = static_cast<std::uint8_t>(last_address_ % 127 + 1);
    }
    // The appearance is not in apps_ yet, so a message the firmware sent from its constructor
    // would find no device in send_in and be dropped.
    if (!board.inert) app.firmware = std::make_unique<Firmware>(board, *this);
    // What the device sends goes out on the vendor interface's first bulk IN endpoint (or, on a
    // device without one, the first bulk IN endpoint it has).
    for (bool vendor_only : {true, false}) {
        for (const auto& i : scan_interfaces(board.config)) {
            bool vendor = i.class_code == 0xFF && i.subclass == 0 && i.protocol == 0;
            if (vendor_only && !vendor) continue;
            for (const auto& e : i.endpoints) {
                if (!app.in_endpoint && e.in() && e.bulk()) app.in_endpoint = e.address;
            }
        }
        if (app.in_endpoint) break;
    }
    // Input left over from before goes in ahead of whatever the firmware sends, marked stale so
    // that pump can tell when the last of it has been read.
    while (!board.stale.empty()) {
        app.in_queue.push_back(Message{std::move(board.stale.front()), true});
        board.stale.pop_front();
    }
    auto [it, added] = apps_.emplace(board.device, std::move(app));
    note(board, "plugged", std::to_string(board.device));
    broadcast(
        fmt::format("{{\"event\":\"usb.plugged\",\"device\":{}}}\n", device_json(it->second)));
}

void Simulator::unplug(Board& board) {
    if (!board.plugged) return;
    // Kept because the board's own number is cleared next, while the event and the queue still
    // need it. Clearing first also makes take_out see the board as gone.
    std::uint64_t device = board.device;
    board.plugged = false;
    board.device = 0;
    auto it = apps_.find(device);
    if (it != apps_.end()) {
        // The firmware may be the caller: it goes once the current handler has returned.
        leaving_.push_back(std::move(it->second));
        apps_.erase(it);
        asio::post(io_, [this] { leaving_.clear(); });
    }
    note(board, "unplugged", std::to_string(device));
    broadcast(fmt::format("{{\"event\":\"usb.unplugged\",\"device\":{}}}\n", device));
    // The queue is taken out of the map before it is answered, and the event has gone out by then,
    // so applications hear of the unplugging before their transfers fail. Handles stay in
    // handles_, and target answers "no device" for them from now on.
    auto queue = std::move(pending_[device]);
    pending_.erase(device);
    for (auto& p : queue) fail(p.peer, p.request, "no device");
}

void Simulator::start_firmware(Board& board) {
    // The boot mode lets go of the board before its firmware runs. The version, update and network
    // state are all settled before plug, which builds the firmware from this board.
    if (board.boot_mode && boot_mode_) boot_mode_->leave(board);
    board.boot_mode = false;
    if (board.pending) {
        board.version = *board.pending;
        board.pending.reset();
    }
    board.update = Update{};
    Network& n = board.network;
    // Only a station with a network name tries to join, and it has an address only if join_result
    // is Joined. In the other cases the board is its own access point with a zero address.
    if (n.mode == WifiMode::Station && !n.ssid.empty()) {
        n.state = board.join_result;
        n.ip = n.state == StationState::Joined ? board.join_ip : std::array<std::uint8_t, 4>{};
    } else {
        n.state = StationState::AccessPoint;
        n.ip = {};
    }
    plug(board);
}

void Simulator::later(std::uint32_t ms, std::function<void()> fn) {
    // The handler holds the timer that runs it, so the timer lives until it has fired. No one else
    // has a reference, so the work cannot be called off; fn has to check for itself whether it
    // still applies.
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(ms));
    timer->async_wait([timer, fn = std::move(fn)](std::error_code ec) {
        if (!ec) fn();
    });
}

void Simulator::after(Board& board, std::uint32_t ms, std::function<void()> fn) {
    // The work is bound to this one plugging. If the board was device 4 and comes back as device 5
    // before the time is up, fn is not run. Called for an unplugged board it never runs, since a
    // plugged one has no number 0.
    std::weak_ptr<Board> weak = boards_.at(board.name);
    std::uint64_t device = board.device;
    later(ms, [weak, device, fn = std::move(fn)] {
        auto b = weak.lock();
        if (b && b->plugged && b->device == device) fn();
    });
}

void Simulator::restart(Board& board, bool into_boot) {
    std::weak_ptr<Board> weak = boards_.at(board.name);
    // The first wait uses after, so a board unplugged in the meantime is left alone. The second
    // wait has to use later, because the board is off the bus by then and after would drop the
    // work.
    after(board, board.leave_ms, [this, weak, into_boot] {
        auto b = weak.lock();
        if (!b) return;
        unplug(*b);
        ++b->restarts;
        if (into_boot) {
            b->boot_mode = true;
            note(*b, "boot-mode", "entered");
            if (boot_mode_) boot_mode_->enter(*b);
            return;
        }
        later(b->reboot_ms, [this, weak] {
            // During the reboot time the board may have been removed, plugged in by other means or
            // put in boot mode; in each case this start no longer applies.
            auto again = weak.lock();
            if (again && !again->plugged && !again->boot_mode) start_firmware(*again);
        });
    });
}

void Simulator::note(Board& board, std::string what, std::string detail) {
    // The counter is shared by all boards, so entries from different logs can be put in one order.
    board.log.push_back(Board::Seen{++seq_, std::move(what), std::move(detail)});
}

void Simulator::send_in(Board& board, Bytes message) {
    // An unplugged board has device 0, and numbers start at 1, so its messages are not found here
    // and are dropped.
    auto it = apps_.find(board.device);
    if (it == apps_.end()) return;
    it->second.in_queue.push_back(Message{std::move(message), false});
    pump(it->second);
}

// Hands queued messages to the IN transfers waiting for them, oldest first. A message ends the
// transfer it fills, as the device's short packet would; one longer than the transfer goes on
// in the next.
void Simulator::pump(Appearance& app) {
    if (!app.in_endpoint) return;
    Board& board = *app.board;
    auto& queue = pending_[board.device];
    for (;;) {
        // The queue also holds OUT transfers that are waiting, so both the endpoint and the empty
        // data are checked. A read on another IN endpoint is not served and waits until it is
        // cancelled, closed or unplugged.
        auto waiting = std::find_if(queue.begin(), queue.end(), [&](const Pending& p) {
            return p.endpoint == *app.in_endpoint && p.data.empty();
        });
        if (waiting == queue.end()) return;
        if (app.in_queue.empty()) {
            // Babble is made only when a read is waiting and no real message is. A babble of 1500
            // gives one frame of 1024 bytes and one of 476, and then reads wait again.
            if (board.faults.babble == 0) return;
            std::size_t size = std::min(board.faults.babble, kNoiseSize);
            board.faults.babble -= size;
            app.in_queue.push_back(Message{noise(size), false});
        }
        // Taken out of the queue before the reply, so each transfer is answered once.
        Pending p = std::move(*waiting);
        queue.erase(waiting);
        Message& m = app.in_queue.front();
        // A message of 100 bytes read with a length of 64 gives 64 bytes and then 36. One of
        // exactly 64 bytes ends with the first read, with no empty read after it.
        std::size_t n = std::min(p.length, m.bytes.size());
        std::string data = bytes::hex(std::span(m.bytes).first(n));
        if (n == m.bytes.size()) {
            // Copied first, because pop_front destroys the message that m refers to. The note is
            // written once the last stale message has been read to its end.
            bool stale = m.stale;
            app.in_queue.pop_front();
            bool more = std::any_of(app.in_queue.begin(), app.in_queue.end(),
                                    [](const Message& x) { return x.stale; });
            if (stale && !more) note(board, "stale-read", "all input waiting at open was read");
        } else {
            m.bytes.erase(m.bytes.begin(), m.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        }
        ok(p.peer, p.request, fmt::format("\"data\":\"{}\"", data));
    }
}

// ---------------------------------------------------------------------------------------------
// USB operations

void Simulator::usb_list(const Request& r) {
    std::string members = "\"devices\":[";
    bool first = true;
    for (const auto& [id, app] : apps_) {
        if (!first) members += ',';
        first = false;
        members += device_json(app);
    }
    members += ']';
    ok(r.peer, r.id, members);
}

void Simulator::usb_open(const Request& r) {
    auto device = u64(r.message, "device");
    if (!device) return fail(r.peer, r.id, "usb.open needs a device");
    if (!apps_.contains(*device)) return fail(r.peer, r.id, "no device");
    // Numbers start at 1 and are not reused, so 0 can stand for no handle. A device may be open
    // through several handles at once; only claims exclude each other.
    std::uint64_t h = ++last_handle_;
    handles_.emplace(h, HandleState{*device, r.peer, {}});
    ok(r.peer, r.id, fmt::format("\"handle\":{}", h));
}

// The pointers lead into handles_ and apps_ and hold until the entry is erased, so they must not
// be used after the firmware has run, as it may unplug the device.
std::variant<Simulator::Target, std::string> Simulator::target(const json::Value& message) {
    auto h = u64(message, "handle");
    if (!h) return std::string("the request needs a handle");
    auto it = handles_.find(*h);
    if (it == handles_.end()) return std::string("no such handle");
    auto app = apps_.find(it->second.device);
    if (app == apps_.end()) return std::string("no device");
    return Target{&it->second, &app->second};
}

void Simulator::usb_claim(const Request& r, bool claim) {
    auto t = target(r.message);
    if (auto* e = std::get_if<std::string>(&t)) return fail(r.peer, r.id, *e);
    auto [handle, app] = std::get<Target>(t);
    auto number = u64(r.message, "interface");
    // Checked before narrowing, or interface 256 would turn into 0.
    if (!number || *number > 255) return fail(r.peer, r.id, "the request needs an interface");
    auto n = static_cast<std::uint8_t>(*number);
    if (!claim) {
        // Releasing an interface that was not claimed succeeds too.
        handle->claimed.erase(n);
        return ok(r.peer, r.id);
    }
    auto interfaces = scan_interfaces(app->board->config);
    if (std::none_of(interfaces.begin(), interfaces.end(),
                     [&](const InterfaceInfo& i) { return i.number == n; })) {
        return fail(r.peer, r.id, fmt::format("the device has no interface {}", n));
    }
    // The clash is between handles, not applications, so two handles of one peer also exclude each
    // other. Claiming again through the same handle succeeds.
    for (const auto& [id, other] : handles_) {
        if (&other != handle && other.device == handle->device && other.claimed.contains(n)) {
            return fail(r.peer, r.id,
                        fmt::format("interface {} is claimed through another handle", n));
        }
    }
    handle->claimed.insert(n);
    ok(r.peer, r.id);
}

void Simulator::usb_close(const Request& r) {
    // Looks up the handle without target, so that it can still be closed after its device has
    // gone.
    auto h = u64(r.message, "handle");
    if (!h) return fail(r.peer, r.id, "the request needs a handle");
    auto it = handles_.find(*h);
    if (it == handles_.end()) return fail(r.peer, r.id, "no such handle");
    // Uses find rather than the index operator, which would add an empty queue for a device that
    // has left.
    auto queue = pending_.find(it->second.device);
    if (queue != pending_.end()) {
        std::deque<Pending> mine;
        std::erase_if(queue->second, [&](Pending& p) {
            if (p.handle != *h) return false;
            mine.push_back(std::move(p));
            return true;
        });
        // The transfers are answered before the close itself, so once the application sees the
        // close succeed, nothing of that handle is outstanding.
        for (auto& p : mine) fail(p.peer, p.request, "cancelled");
    }
    handles_.erase(it);
    ok(r.peer, r.id);
}

std::optional<std::string> Simulator::check_endpoint(const Appearance& app, const HandleState& h,
                                                     std::uint8_t address, bool in) const {
    // The first endpoint with this address decides. Direction and type are checked before the
    // claim, so a wrong endpoint is reported as such even when its interface is unclaimed.
    for (const auto& i : scan_interfaces(app.board->config)) {
        for (const auto& e : i.endpoints) {
            if (e.address != address) continue;
            if (e.in() != in)
                return fmt::format("endpoint 0x{:02x} is not an {} endpoint", address,
                                   in ? "IN" : "OUT");
            if (!e.bulk()) return fmt::format("endpoint 0x{:02x} is not a bulk endpoint", address);
            if (!h.claimed.contains(e.interface)) {
                return fmt::format("interface {} is not claimed", e.interface);
            }
            return std::nullopt;
        }
    }
    return fmt::format("the device has no endpoint 0x{:02x}", address);
}

void Simulator::usb_out(const Request& r) {
    auto t = target(r.message);
    if (auto* e = std::get_if<std::string>(&t)) return fail(r.peer, r.id, *e);
    auto [handle, app] = std::get<Target>(t);
    auto endpoint = u64(r.message, "endpoint");
    const json::Value* data_value = r.message.find("data");
    auto text = data_value ? data_value->as_string() : std::nullopt;
    auto data = text ? bytes::from_hex(*text) : std::nullopt;
    if (!endpoint || *endpoint > 255 || !data) {
        return fail(r.peer, r.id, "usb.out needs an endpoint and hexadecimal data");
    }
    auto address = static_cast<std::uint8_t>(*endpoint);
    if (auto e = check_endpoint(*app, *handle, address, false)) return fail(r.peer, r.id, *e);
    // A copy of the shared pointer, since the firmware may unplug the board during take_out and
    // the appearance then leaves apps_.
    std::shared_ptr<Board> board = app->board;
    // A held transfer has no arrival time, so carry passes over it; cancelling, closing or
    // unplugging ends it with an error.
    if (board->faults.hold_out) {
        Pending p{r.peer,  r.id, r.message.find("handle")->as_u64().value_or(0),
                  address, 0,    std::move(*data)};
        pending_[board->device].push_back(std::move(p));
        return;
    }
    if (board->out_rate > 0) {
        using namespace std::chrono;
        // Transfers cross one after another. At 1000 bytes a second, two of 500 bytes sent
        // together arrive after 0.5 and 1.0 seconds; after an idle spell the count starts from
        // now. Arrival times therefore never decrease along the queue.
        auto start = std::max(steady_clock::now(), app->link_free);
        app->link_free = start + duration_cast<steady_clock::duration>(duration<double>(
                                     double(data->size()) / double(board->out_rate)));
        Pending p{r.peer,        r.id, r.message.find("handle")->as_u64().value_or(0),
                  address,       0,    std::move(*data),
                  app->link_free};
        pending_[board->device].push_back(std::move(p));
        // If a timer is already running, carry will come to this transfer by itself; a second one
        // would be superfluous.
        if (!app->crossing) carry(board->device);
        return;
    }
    take_out(*board, r.peer, r.id, *data);
}

void Simulator::take_out(Board& board, const std::weak_ptr<Peer>& peer, std::uint64_t request,
                         const Bytes& data) {
    // The size is recorded even for an inert board, which has no firmware to take the data but
    // still answers ok.
    board.out_transfers.push_back(data.size());
    // The device takes the transfer; what it carries may take the device off the bus.
    auto it = apps_.find(board.device);
    if (it != apps_.end() && it->second.firmware) it->second.firmware->take(data);
    // The transfer is not in the queue at this point, so unplug has not answered it and it must be
    // failed here. On success the reply comes after whatever the firmware sent from within take.
    if (!board.plugged) return fail(peer, request, "no device");
    ok(peer, request);
}

void Simulator::carry(std::uint64_t device) {
    for (;;) {
        // Looked up afresh in each round, because take_out may have unplugged the device. Device
        // numbers are not reused, so a late timer cannot reach a later plugging.
        auto app = apps_.find(device);
        if (app == apps_.end()) return;
        // Marks the link as having no timer, so that the next usb_out starts carry again if this
        // call finds nothing to wait for.
        app->second.crossing.reset();
        auto& queue = pending_[device];
        // Cancelled or closed transfers have left the queue; the oldest left goes next.
        auto next = std::find_if(queue.begin(), queue.end(),
                                 [](const Pending& p) { return p.arrives.has_value(); });
        if (next == queue.end()) return;
        // A cancelled transfer keeps its time on the link: if the one due at 0.5 seconds is
        // withdrawn, the timer still fires then and the next is waited for until 1.0.
        if (*next->arrives > std::chrono::steady_clock::now()) {
            auto timer = std::make_shared<asio::steady_timer>(io_, *next->arrives);
            app->second.crossing = timer;
            timer->async_wait([this, timer, device](std::error_code ec) {
                if (!ec) carry(device);
            });
            return;
        }
        Pending p = std::move(*next);
        queue.erase(next);
        take_out(*app->second.board, p.peer, p.request, p.data);
    }
}

void Simulator::usb_in(const Request& r) {
    auto t = target(r.message);
    if (auto* e = std::get_if<std::string>(&t)) return fail(r.peer, r.id, *e);
    auto [handle, app] = std::get<Target>(t);
    auto endpoint = u64(r.message, "endpoint");
    auto length = u64(r.message, "length");
    if (!endpoint || *endpoint > 255 || !length) {
        return fail(r.peer, r.id, "usb.in needs an endpoint and a length");
    }
    auto address = static_cast<std::uint8_t>(*endpoint);
    if (auto e = check_endpoint(*app, *handle, address, true)) return fail(r.peer, r.id, *e);
    // Answered at once and without touching the messages; in the queue it would wait for input it
    // cannot take.
    if (*length == 0) return ok(r.peer, r.id, "\"data\":\"\"");
    Pending p{r.peer,
              r.id,
              r.message.find("handle")->as_u64().value_or(0),
              address,
              static_cast<std::size_t>(*length),
              {}};
    // The empty data marks this as a read. If a message is already there, pump answers before this
    // call returns; otherwise the transfer stays queued until send_in brings one.
    pending_[app->board->device].push_back(std::move(p));
    pump(*app);
}

void Simulator::usb_cancel(const Request& r) {
    auto t = target(r.message);
    if (auto* e = std::get_if<std::string>(&t)) return fail(r.peer, r.id, *e);
    auto [handle, app] = std::get<Target>(t);
    auto endpoint = u64(r.message, "endpoint");
    if (!endpoint) return fail(r.peer, r.id, "usb.cancel needs an endpoint");
    std::uint64_t h = *u64(r.message, "handle");
    // With this fault set the cancel is reported as done, yet the transfers stay pending and may
    // still complete later.
    if (!app->board->faults.deaf_cancel) {
        auto& queue = pending_[app->board->device];
        std::deque<Pending> cancelled;
        std::erase_if(queue, [&](Pending& p) {
            // Only this handle's transfers on this endpoint end, IN and OUT alike. Their errors go
            // out before the reply to the cancel.
            if (p.handle != h || p.endpoint != *endpoint) return false;
            cancelled.push_back(std::move(p));
            return true;
        });
        for (auto& p : cancelled) fail(p.peer, p.request, "cancelled");
    }
    ok(r.peer, r.id);
}

// ---------------------------------------------------------------------------------------------
// Serial ports: those of the boot mode, when the simulator has one.

void Simulator::serial_list(const Request& r) {
    JsonWriter w;
    w.begin_array();
    // Without a boot mode the reply is an empty list, not an error.
    if (boot_mode_) boot_mode_->list_ports(w);
    w.end_array();
    ok(r.peer, r.id, "\"ports\":" + w.text());
}

void Simulator::serial_lines(const Request& r) {
    const json::Value* name = r.message.find("name");
    const json::Value* dtr = r.message.find("dtr");
    const json::Value* rts = r.message.find("rts");
    // Each member must be present and of the right type, which is what allows the values to be
    // dereferenced below without another check.
    if (!name || !name->as_string() || !dtr || !dtr->as_bool() || !rts || !rts->as_bool()) {
        return fail(r.peer, r.id, "serial.lines needs a name, dtr and rts");
    }
    if (!boot_mode_) return fail(r.peer, r.id, "no such port");
    // A returned text is the error to pass on; no value means that the lines were set.
    if (auto e = boot_mode_->set_lines(*name->as_string(), *dtr->as_bool(), *rts->as_bool())) {
        return fail(r.peer, r.id, *e);
    }
    ok(r.peer, r.id);
}

}  // namespace korvane::sim
