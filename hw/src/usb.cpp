// The common part of the USB layer: descriptor walks, device descriptions, and the buffered
// bulk readers and writers over a backend's single transfers.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "korvane/core/bytes.hpp"
#include "usb_backend.hpp"

namespace korvane::usb {

namespace {

// Raw configuration descriptors are parsed to find an interface's endpoints, and bulk endpoints
// then move data through a queue of transfers. The backend's handle carries out each transfer and
// reports to TransferQueue, which counts what is in flight and keeps results until a reader or
// writer takes them. A reader keeps transfers submitted ahead of its reads and sends each buffer
// out again once it is used up. A writer gathers bytes in one buffer and submits it when it is
// full, flushed or ended. An interface has to be claimed before its endpoints can be opened.
std::string quoted_or_none(const std::optional<std::string>& s) {
    return s ? fmt::format("\"{}\"", *s) : std::string("None");
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptors

std::vector<std::span<const std::uint8_t>> descriptors(std::span<const std::uint8_t> config) {
    // The spans point into `config`, so they are valid only as long as its bytes are.
    std::vector<std::span<const std::uint8_t>> out;
    std::size_t at = 0;
    while (at + 2 <= config.size()) {
        std::size_t length = config[at];
        // A length below 2 cannot cover the length and type bytes, and 0 would keep the walk in
        // place for ever. A bad or cut-off descriptor ends the walk, and those before it are kept.
        if (length < 2 || at + length > config.size()) break;
        out.push_back(config.subspan(at, length));
        at += length;
    }
    return out;
}

std::vector<InterfaceDescriptor> interfaces(std::span<const std::uint8_t> config) {
    std::vector<InterfaceDescriptor> out;
    for (auto d : descriptors(config)) {
        // Each alternate setting has a descriptor of its own and becomes a separate entry, so one
        // interface number can appear several times.
        if (d[1] == kDescriptorInterface && d.size() >= 9) {
            InterfaceDescriptor i;
            i.number = d[2];
            i.alternate = d[3];
            i.class_code = d[5];
            i.subclass = d[6];
            i.protocol = d[7];
            out.push_back(std::move(i));
        } else if (d[1] == kDescriptorEndpoint && d.size() >= 7 && !out.empty()) {
            EndpointDescriptor e;
            e.address = d[2];
            e.attributes = d[3];
            // Only the low 11 bits are the packet size; the bits above them carry other data for
            // high-speed endpoints. A field of 0x1400 gives 0x0400, which is 1024.
            e.max_packet_size = static_cast<std::uint16_t>(bytes::le16_at(d, 4) & 0x07FF);
            out.back().endpoints.push_back(e);
        }
    }
    return out;
}

std::optional<std::vector<std::vector<std::uint8_t>>> split_configurations(
    std::span<const std::uint8_t> bytes) {
    // Unlike the walk in descriptors(), this is all or nothing: one malformed configuration
    // rejects the whole input. Empty input gives an empty list.
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4 || bytes[at + 1] != kDescriptorConfiguration) return std::nullopt;
        std::size_t total = korvane::bytes::le16_at(bytes, at + 2);
        // The total covers the configuration with everything under it, so two configurations with
        // totals of 32 split 64 bytes at 0 and 32. Comparing with what is left, rather than adding
        // to `at`, also keeps the sum from overflowing.
        if (total < 4 || total > bytes.size() - at) return std::nullopt;
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + total));
        at += total;
    }
    return out;
}

std::optional<EndpointDescriptor> find_endpoint(const DeviceInfo& device, std::uint8_t number,
                                                std::uint8_t address) {
    // Looks through all configurations and alternate settings, not just the active ones; the first
    // match wins.
    for (const auto& config : device.configurations) {
        for (const auto& i : interfaces(config)) {
            if (i.number != number) continue;
            for (const auto& e : i.endpoints) {
                if (e.address == address) return e;
            }
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Devices

std::string DeviceInfo::location() const {
    // Bus `1` with ports 2 and 4 gives `1-2.4`; a device without ports gives `1-`.
    std::string out = bus_id + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) out += '.';
        out += std::to_string(ports[i]);
    }
    return out;
}

std::string DeviceInfo::describe() const {
    std::string ports_text;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports_text += (i > 0 ? ", " : "") + std::to_string(ports[i]);
    }
    return fmt::format(
        "DeviceInfo {{\n"
        "    id: {},\n"
        "    bus_id: \"{}\",\n"
        "    ports: [{}],\n"
        "    address: {},\n"
        "    vendor_id: 0x{:04x},\n"
        "    product_id: 0x{:04x},\n"
        "    bcd_device: 0x{:04x},\n"
        "    manufacturer: {},\n"
        "    product: {},\n"
        "    serial_number: {},\n"
        "    configurations: {},\n"
        "}}",
        id, bus_id, ports_text, address, vendor_id, product_id, bcd_device,
        quoted_or_none(manufacturer), quoted_or_none(product), quoted_or_none(serial_number),
        configurations.size());
}

Watch::~Watch() = default;

rt::Async<std::optional<HotplugEvent>> Watch::next() {
    co_return co_await events_.recv();
}

const DeviceInfo& Device::info() const {
    return handle_->info();
}

std::string Device::describe() const {
    return handle_->describe();
}

rt::Async<std::expected<Interface, Error>> Device::claim_interface(std::uint8_t number) {
    // A copy in the coroutine's frame, so the claim does not depend on the Device object while it
    // waits.
    auto handle = handle_;
    auto claimed = co_await handle->claim(number);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    co_return Interface(std::make_shared<detail::InterfaceState>(std::move(handle), number));
}

std::uint8_t Interface::number() const {
    return state_->number;
}

std::string Interface::describe() const {
    return fmt::format("Interface {{ number: {}, device: {} }}", state_->number,
                       state_->handle->describe());
}

// ---------------------------------------------------------------------------------------------
// Transfer queues

namespace detail {

void TransferQueue::submit(Handle& handle, std::uint8_t endpoint,
                           std::vector<std::uint8_t> buffer) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the handle gets the transfer, since the result may arrive before submit
        // returns and complete() would then take the unsigned count below zero. The lock is
        // released first because complete() takes it too.
        ++in_flight_;
    }
    // The callback keeps the queue alive until the result is in, even if the reader or writer has
    // gone by then.
    auto self = shared_from_this();
    handle.submit(endpoint, std::move(buffer),
                  [self](TransferResult result) { self->complete(std::move(result)); });
}

void TransferQueue::complete(TransferResult result) {
    std::unique_lock lock(mutex_);
    // The count falls and the result is stored under one lock, so no one sees the transfer as
    // neither in flight nor done.
    --in_flight_;
    done_.push_back(std::move(result));
    auto waiters = waiters_.take_all();
    lock.unlock();
    cv_.notify_all();
    // Waiters are woken after the unlock, so that a resumed coroutine can take the mutex.
    for (auto& w : waiters) w.complete(std::error_code{});
}

std::optional<TransferResult> TransferQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (done_.empty()) return std::nullopt;
    TransferResult r = std::move(done_.front());
    done_.pop_front();
    return r;
}

// Blocks the calling thread, and for the full limit if nothing is in flight; callers here look at
// in_flight() first.
std::optional<TransferResult> TransferQueue::pop_for(rt::Duration limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !done_.empty(); })) return std::nullopt;
    TransferResult r = std::move(done_.front());
    done_.pop_front();
    return r;
}

std::size_t TransferQueue::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

rt::Async<void> TransferQueue::ready() {
    // An idle queue counts as ready as well, or a waiter would never wake when no more results are
    // coming.
    return rt::detail::wait_until(shared_from_this(), mutex_, waiters_,
                                  [this] { return !done_.empty() || in_flight_ == 0; });
}

}  // namespace detail

namespace {

// Waits until the queue has something, or until the deadline; false when the deadline passed.
rt::Async<bool> wait_ready(detail::TransferQueue& queue,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) {
        co_await queue.ready();
        co_return true;
    }
    auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= rt::Duration::zero()) co_return false;
    auto r = co_await rt::with_timeout(left, queue.ready());
    co_return r.has_value();
}

std::size_t round_up(std::size_t size, std::size_t unit) {
    if (unit == 0) return size;
    // With a unit of 512, 1000 becomes 1024 and 1024 stays as it is.
    return (size + unit - 1) / unit * unit;
}

// After these errors the endpoint gets no more transfers from a reader; other errors leave it
// running.
bool is_terminal(const Error& e) {
    return e.kind == Error::Kind::Cancelled || e.kind == Error::Kind::Disconnected;
}

// Drops what came back, then waits for the rest, `limit` for each. The number left out.
std::size_t drain(detail::TransferQueue& queue, rt::Duration limit) {
    while (queue.try_pop()) {
    }
    // The limit starts anew for each result: three transfers with a limit of 100 ms may take
    // nearly 300 ms in all.
    while (queue.in_flight() > 0) {
        if (!queue.pop_for(limit)) return queue.in_flight();
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers

struct BulkReader::State {
    std::shared_ptr<detail::InterfaceState> iface;
    std::shared_ptr<detail::TransferQueue> queue = std::make_shared<detail::TransferQueue>();
    std::uint8_t endpoint = 0;
    std::size_t max_packet = 0;
    std::size_t size = 0;
    std::optional<detail::TransferResult> current;  // came back, partly read
    std::size_t offset = 0;
    std::atomic<bool> stopped = false;  // released: set by the owner's thread
    std::optional<Error> terminal;      // after Cancelled or Disconnected nothing is resubmitted

    void resubmit(std::vector<std::uint8_t> buffer) {
        if (stopped || terminal) return;
        // The storage is reused, but the buffer has to be brought back to full length, as it came
        // back holding only the bytes received.
        buffer.assign(size, 0);
        queue->submit(*iface->handle, endpoint, std::move(buffer));
    }

    rt::Async<std::expected<std::size_t, Error>> read(
        std::span<std::uint8_t> out,
        std::optional<std::chrono::steady_clock::time_point> deadline) {
        bool timed_out = false;
        for (;;) {
            if (current) {
                // A transfer larger than `out` is handed over in pieces: 700 bytes read with a
                // 512-byte span give 512, then 188. An empty transfer gives a read of 0 bytes,
                // which is not an error.
                std::size_t n = std::min(out.size(), current->buffer.size() - offset);
                std::copy_n(current->buffer.begin() + static_cast<std::ptrdiff_t>(offset), n,
                            out.begin());
                offset += n;
                if (offset == current->buffer.size()) {
                    auto buffer = std::move(current->buffer);
                    current.reset();
                    // Sent out again as soon as its last byte is copied, to keep the number of
                    // queued transfers steady.
                    resubmit(std::move(buffer));
                }
                co_return n;
            }
            if (auto r = queue->try_pop()) {
                if (r->error) {
                    Error e = *r->error;
                    if (is_terminal(e)) {
                        terminal = e;
                    } else {
                        // The error is still reported, but the buffer goes back to the endpoint,
                        // so the next read can carry on.
                        resubmit(std::move(r->buffer));
                    }
                    co_return std::unexpected(std::move(e));
                }
                current = std::move(r);
                offset = 0;
                continue;
            }
            // Nothing is stored and nothing will come, so waiting would be pointless. After a
            // terminal error, later reads end here with that same error.
            if (queue->in_flight() == 0) {
                co_return std::unexpected(terminal.value_or(
                    Error{Error::Kind::Cancelled, "no transfers are queued on the endpoint"}));
            }
            if (timed_out) {
                co_return std::unexpected(
                    Error{Error::Kind::TimedOut, "no transfer came back in time"});
            }
            // A transfer that comes back just as the time runs out is still taken.
            auto wait = wait_ready(*queue, deadline);
            timed_out = !co_await std::move(wait);
        }
    }
};

BulkReader::BulkReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
BulkReader::BulkReader(BulkReader&&) noexcept = default;
BulkReader& BulkReader::operator=(BulkReader&&) noexcept = default;

BulkReader::~BulkReader() {
    if (!state_) return;
    // Set before the cancel, so that a read still waiting on this state does not submit its buffer
    // again. The destructor does not wait for the cancelled transfers.
    state_->stopped = true;
    if (state_->queue->in_flight() > 0) state_->iface->handle->cancel(state_->endpoint);
}

std::uint8_t BulkReader::endpoint() const {
    return state_->endpoint;
}
std::size_t BulkReader::max_packet_size() const {
    return state_->max_packet;
}
std::size_t BulkReader::transfer_size() const {
    return state_->size;
}

rt::Async<std::expected<std::size_t, Error>> BulkReader::read(std::span<std::uint8_t> buffer) {
    // The state outlives a release of the reader while this read waits.
    auto state = state_;
    co_return co_await state->read(buffer, std::nullopt);
}

rt::Async<std::expected<std::size_t, Error>> BulkReader::read_for(std::span<std::uint8_t> buffer,
                                                                  rt::Duration limit) {
    // Fixed once at the start, so repeated waits within the read share one limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto state = state_;
    co_return co_await state->read(buffer, deadline);
}

std::size_t BulkReader::cancel_and_drain(rt::Duration limit) {
    // This ends the reader for good, as no buffer is submitted after it. The rest of a partly read
    // transfer is dropped too, and the result is the number of transfers that did not come back, 0
    // when all did.
    state_->stopped = true;
    state_->current.reset();
    if (state_->queue->in_flight() > 0) state_->iface->handle->cancel(state_->endpoint);
    return drain(*state_->queue, limit);
}

std::size_t BulkReader::outstanding() const {
    return state_->queue->in_flight();
}

// ---------------------------------------------------------------------------------------------
// Writers

struct BulkWriter::State {
    std::shared_ptr<detail::InterfaceState> iface;
    std::shared_ptr<detail::TransferQueue> queue = std::make_shared<detail::TransferQueue>();
    std::uint8_t endpoint = 0;
    std::size_t max_packet = 0;
    std::size_t size = 0;
    // The most transfers that may be in flight before submit() waits for one to come back.
    std::size_t transfers = 0;
    std::vector<std::uint8_t> buffer;
    std::optional<Error> failed;  // the first transfer that failed

    void reap() {
        while (auto r = queue->try_pop()) {
            // Only the first error is kept and nothing clears it, so a writer that has failed
            // refuses all later data.
            if (r->error && !failed) failed = std::move(r->error);
        }
    }

    std::expected<void, Error> status() const {
        if (failed) return std::unexpected(*failed);
        return {};
    }

    rt::Async<std::expected<void, Error>> submit(std::vector<std::uint8_t> data) {
        reap();
        // Each round has to empty the queue with reap(): ready() returns at once while a result is
        // stored, and the loop would spin.
        while (!failed && queue->in_flight() >= transfers) {
            co_await queue->ready();
            reap();
        }
        if (failed) co_return std::unexpected(*failed);
        queue->submit(*iface->handle, endpoint, std::move(data));
        co_return std::expected<void, Error>{};
    }

    std::vector<std::uint8_t> take_buffer() {
        std::vector<std::uint8_t> out = std::move(buffer);
        buffer = {};
        // A moved-from buffer has lost its storage; reserving a full transfer here spares write()
        // from growing it step by step.
        buffer.reserve(size);
        return out;
    }
};

BulkWriter::BulkWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
BulkWriter::BulkWriter(BulkWriter&&) noexcept = default;
BulkWriter& BulkWriter::operator=(BulkWriter&&) noexcept = default;

BulkWriter::~BulkWriter() {
    if (!state_) return;
    // Bytes still in the buffer are never submitted, so flush() or submit_end() has to come before
    // the writer is released.
    if (state_->queue->in_flight() > 0) state_->iface->handle->cancel(state_->endpoint);
}

std::uint8_t BulkWriter::endpoint() const {
    return state_->endpoint;
}
std::size_t BulkWriter::max_packet_size() const {
    return state_->max_packet;
}
std::size_t BulkWriter::transfer_size() const {
    return state_->size;
}

rt::Async<std::expected<void, Error>> BulkWriter::write(std::span<const std::uint8_t> bytes) {
    // The state outlives a release of the writer while this write waits.
    auto state = state_;
    State& s = *state;
    s.reap();
    if (s.failed) co_return std::unexpected(*s.failed);
    while (!bytes.empty()) {
        // With a size of 1024 and 1000 bytes buffered, a write of 100 adds 24, submits the full
        // buffer and leaves 76 for later. Success thus means the bytes were accepted, not sent; an
        // error in their transfer shows up in a later call.
        std::size_t n = std::min(s.size - s.buffer.size(), bytes.size());
        s.buffer.insert(s.buffer.end(), bytes.begin(),
                        bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (s.buffer.size() == s.size) {
            auto full = s.take_buffer();
            auto sent = co_await s.submit(std::move(full));
            if (!sent) co_return sent;
        }
    }
    co_return std::expected<void, Error>{};
}

rt::Async<std::expected<void, Error>> BulkWriter::submit_end() {
    auto state = state_;
    State& s = *state;
    std::size_t length = s.buffer.size();
    if (length > 0) {
        auto data = s.take_buffer();
        auto sent = co_await s.submit(std::move(data));
        if (!sent) co_return sent;
    }
    // A bulk message ends with a packet shorter than the maximum. With packets of 512, 700 bytes
    // end in a short one of 188, but 512 bytes need an empty transfer after them. An empty buffer
    // needs one too, as any transfers before it were whole packets.
    if (length == 0 || length % s.max_packet == 0) {
        std::vector<std::uint8_t> zlp;
        auto sent = co_await s.submit(std::move(zlp));
        if (!sent) co_return sent;
    }
    co_return std::expected<void, Error>{};
}

rt::Async<std::expected<void, Error>> BulkWriter::flush() {
    auto state = state_;
    State& s = *state;
    // Sends a partly filled buffer without marking the end of a message; that is left to
    // submit_end().
    if (!s.buffer.empty()) {
        auto data = s.take_buffer();
        auto sent = co_await s.submit(std::move(data));
        if (!sent) co_return sent;
    }
    s.reap();
    while (s.queue->in_flight() > 0) {
        co_await s.queue->ready();
        s.reap();
    }
    co_return s.status();
}

bool BulkWriter::finish_blocking(rt::Duration limit) {
    State& s = *state_;
    // False when the time ran out, true when the transfer failed, and nothing when it succeeded
    // and the caller should go on. The limit holds for each transfer, not for the whole call.
    auto take_one = [&]() -> std::optional<bool> {
        auto r = s.queue->pop_for(limit);
        if (!r) return false;  // did not come back in time
        if (r->error) return true;
        return std::nullopt;
    };
    s.reap();
    // False is returned only for a transfer that did not come back in time. A failed one also
    // gives true, so true does not tell that the data arrived.
    if (s.failed) return true;
    if (!s.buffer.empty()) {
        while (s.queue->in_flight() >= s.transfers) {
            if (auto end = take_one()) return *end;
        }
        s.queue->submit(*s.iface->handle, s.endpoint, s.take_buffer());
    }
    while (s.queue->in_flight() > 0) {
        if (auto end = take_one()) return *end;
    }
    while (auto r = s.queue->try_pop()) {
        if (r->error) return true;
    }
    return true;
}

std::size_t BulkWriter::cancel_and_drain(rt::Duration limit) {
    // Bytes not yet submitted are discarded along with the cancelled transfers.
    state_->buffer.clear();
    if (state_->queue->in_flight() > 0) state_->iface->handle->cancel(state_->endpoint);
    return drain(*state_->queue, limit);
}

std::size_t BulkWriter::outstanding() const {
    return state_->queue->in_flight();
}

// ---------------------------------------------------------------------------------------------
// Opening endpoints

namespace {

std::expected<EndpointDescriptor, Error> bulk_endpoint(const detail::InterfaceState& iface,
                                                       std::uint8_t address, bool in) {
    // Existence, direction and type are checked in this order, before any transfer is submitted.
    auto e = find_endpoint(iface.handle->info(), iface.number, address);
    if (!e) {
        return std::unexpected(
            Error{Error::Kind::NotFound,
                  fmt::format("endpoint 0x{:02x} is not an endpoint of interface {}", address,
                              iface.number)});
    }
    if (e->is_in() != in) {
        return std::unexpected(
            Error{Error::Kind::Invalid,
                  fmt::format("endpoint 0x{:02x} is an {} endpoint, not {}", address,
                              e->is_in() ? "IN" : "OUT", in ? "IN" : "OUT")});
    }
    if (e->transfer_type() != TransferType::Bulk) {
        return std::unexpected(
            Error{Error::Kind::Invalid,
                  fmt::format("endpoint 0x{:02x} is not a bulk endpoint", address)});
    }
    return *e;
}

}  // namespace

std::expected<BulkReader, Error> Interface::bulk_in(std::uint8_t address, TransferOptions options) {
    auto e = bulk_endpoint(*state_, address, true);
    if (!e) return std::unexpected(std::move(e.error()));
    auto s = std::make_shared<BulkReader::State>();
    s->iface = state_;
    s->endpoint = address;
    s->max_packet = std::max<std::size_t>(e->max_packet_size, 1);
    // Whole packets only: a device packet larger than the space left in a bulk IN transfer would
    // overflow it. A request for 1000 bytes with packets of 512 becomes 1024.
    s->size = round_up(std::max<std::size_t>(options.transfer_size, 1), s->max_packet);
    // Submitted now, so data can arrive before the first read. At least one is needed, because a
    // reader with nothing in flight reports Cancelled.
    for (std::size_t i = 0; i < std::max<std::size_t>(options.transfers, 1); ++i) {
        s->queue->submit(*state_->handle, address, std::vector<std::uint8_t>(s->size));
    }
    return BulkReader(std::move(s));
}

std::expected<BulkWriter, Error> Interface::bulk_out(std::uint8_t address,
                                                     TransferOptions options) {
    auto e = bulk_endpoint(*state_, address, false);
    if (!e) return std::unexpected(std::move(e.error()));
    auto s = std::make_shared<BulkWriter::State>();
    s->iface = state_;
    s->endpoint = address;
    // At least 1, as submit_end() divides by it.
    s->max_packet = std::max<std::size_t>(e->max_packet_size, 1);
    // A multiple of the packet size, so that a full buffer sent in the middle of a message does
    // not end in a short packet.
    s->size = round_up(std::max<std::size_t>(options.transfer_size, 1), s->max_packet);
    // With 0, submit() would find its limit reached even on an idle queue and never get past its
    // loop.
    s->transfers = std::max<std::size_t>(options.transfers, 1);
    s->buffer.reserve(s->size);
    return BulkWriter(std::move(s));
}

}  // namespace korvane::usb
