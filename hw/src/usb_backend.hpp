#pragma once
// What a USB backend implements below the common code of usb.hpp: an open device handle that
// claims and releases interfaces and submits and cancels single bulk transfers. The buffered
// readers and writers, their queues and waits are built on it once, for every backend.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "korvane/hw/usb.hpp"

namespace korvane::usb::detail {

struct TransferResult {
    // OUT: the bytes that were sent. IN: the bytes received (the buffer cut to their length).
    std::vector<std::uint8_t> buffer;
    std::optional<Error> error;
};

using TransferDone = std::move_only_function<void(TransferResult)>;

class Handle {
  public:
    explicit Handle(DeviceInfo info) : info_(std::move(info)) {}
    virtual ~Handle() = default;  // closes the device
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    const DeviceInfo& info() const { return info_; }
    virtual std::string describe() const = 0;

    virtual rt::Async<std::expected<void, Error>> claim(std::uint8_t number) = 0;
    // Best effort; called when the last share of a claimed interface goes.
    virtual void release(std::uint8_t number) = 0;
    // One bulk transfer: OUT sends `buffer`, IN asks for at most buffer.size() bytes. `done`
    // runs exactly once, on a thread of the backend (or on the calling one when the transfer
    // cannot be submitted), and must not block.
    virtual void submit(std::uint8_t endpoint, std::vector<std::uint8_t> buffer,
                        TransferDone done) = 0;
    // Every transfer in flight on the endpoint comes back Cancelled (unless it completes first).
    virtual void cancel(std::uint8_t endpoint) = 0;

  private:
    DeviceInfo info_;
};

struct InterfaceState {
    InterfaceState(std::shared_ptr<Handle> h, std::uint8_t n) : handle(std::move(h)), number(n) {}
    ~InterfaceState() { handle->release(number); }
    std::shared_ptr<Handle> handle;
    std::uint8_t number;
};

// The transfers of one endpoint: how many are in flight, and those that came back and were not
// taken yet. Completions arrive on backend threads; the endpoint's owner takes them.
class TransferQueue : public std::enable_shared_from_this<TransferQueue> {
  public:
    void submit(Handle& handle, std::uint8_t endpoint, std::vector<std::uint8_t> buffer);
    std::optional<TransferResult> try_pop();
    // Blocks until a transfer has come back or `limit` has passed.
    std::optional<TransferResult> pop_for(rt::Duration limit);
    // Completes when a transfer has come back, or when none is in flight (so nothing would).
    rt::Async<void> ready();
    std::size_t in_flight() const;

  private:
    void complete(TransferResult result);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<TransferResult> done_;
    std::size_t in_flight_ = 0;
    rt::detail::WaiterList<std::error_code> waiters_;
};

// Error helpers shared by the backends.
inline Error error(Error::Kind kind, std::string message) {
    return Error{kind, std::move(message)};
}

}  // namespace korvane::usb::detail
