#pragma once
// One open link to a device: a read loop that cuts frames from the received bytes and routes each
// to the request waiting for it, and a write loop that sends queued frames in order. The link
// knows the frame header and nothing else of the protocol; it runs over any reader and writer.
//
// The loops share ownership of the pending-request table, the outgoing queue and the cancellation
// token with the handle, so releasing a Transport never waits: its destructor cancels the token
// and aborts both loops, which end at their next suspension. The reader and writer are then
// released on the runtime's blocking pool (a release may wait for the device's transfers), never
// on a runtime worker; shutdown_transport waits for that release too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane/client/frame.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::client {

// An I/O failure of a reader or writer, with its text.
struct IoError {
    std::string message;
    const std::string& text() const { return message; }
    bool operator==(const IoError&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

class TransportReader {
  public:
    virtual ~TransportReader() = default;
    // The next chunk of received bytes (possibly empty), or an I/O error.
    virtual rt::Async<std::expected<Bytes, IoError>> read() = 0;
};

class TransportWriter {
  public:
    virtual ~TransportWriter() = default;
    // Sends one whole frame. An empty list sends nothing and returns only when every earlier
    // write has been completed on the wire.
    virtual rt::Async<std::expected<void, IoError>> write(Bytes bytes) = 0;
};

// One item of the outgoing queue: a whole frame; empty bytes with an ack: a flush marker; empty
// bytes without an ack: the read loop telling the write loop that the link is ending.
struct OutgoingFrame {
    std::optional<rt::OneshotSender<bool>> ack;  // signalled once the bytes are written
    Bytes bytes;
};

// Request id to the channel of the request waiting for its frames. Each registration has its own
// serial number, so that a request's guard removes its own entry and never the entry of a newer
// request that took over the same id after the ids wrapped round.
//
// When the link ends the table is closed: every channel closes (so every request wait ends with
// Closed once it has taken the frames already routed to it) and later registrations are dropped.
class PendingTable {
  public:
    // Stores the sender under the id, replacing (and so closing the channel of) any older one.
    // Returns the registration's serial. On a closed table the sender is dropped at once.
    std::uint64_t insert(std::uint8_t request_id, rt::Sender<Frame> sender);
    void close();
    // Removes the entry under the id only when it is still the registration with this serial.
    void remove(std::uint8_t request_id, std::uint64_t serial);
    // Hands the frame to the channel of its id, or drops it with a warning.
    void route(Frame frame);
    bool contains(std::uint8_t request_id) const;
    std::size_t size() const;  // requests registered now

  private:
    struct Entry {
        std::uint64_t serial = 0;
        rt::Sender<Frame> sender;
    };
    mutable std::mutex mutex_;
    std::array<Entry, 256> entries_;
    std::uint64_t last_serial_ = 0;
    bool closed_ = false;
};

namespace detail {
// The releases of a link's reader and writer in progress on the blocking pool.
class Releases {
  public:
    void add(rt::Task<void> release);
    std::vector<rt::Task<void>> take();

  private:
    std::mutex mutex_;
    std::vector<rt::Task<void>> tasks_;
};
}  // namespace detail

// The device's table of request key to layout hash (read with GetEndpoints).
using RequestLayouts = std::map<std::uint16_t, std::uint32_t>;

// The handle of one open link, owned by whoever opened the device; moved between owners, never
// shared. Requests (protocol.hpp) use its fields directly.
class Transport {
  public:
    Transport(Transport&& other) noexcept = default;
    Transport& operator=(Transport&& other) noexcept;
    ~Transport();

    // When present, bounds each wait for a routed frame and the wait of flush_transport.
    std::optional<rt::Duration> response_timeout;
    std::shared_ptr<PendingTable> pending_requests;
    rt::Sender<OutgoingFrame> outgoing;
    rt::CancellationToken cancellation;
    std::optional<rt::Task<void>> read_task;
    std::optional<rt::Task<void>> write_task;
    std::shared_ptr<detail::Releases> releases;
    std::optional<RequestLayouts> request_layouts;
    // The id given to the last request; random at the start.
    std::uint8_t next_request_id = 0;

    // False for a handle whose link was moved to another.
    bool valid() const { return pending_requests != nullptr; }

  private:
    friend Transport start_transport(rt::Runtime&, std::unique_ptr<TransportReader>,
                                     std::unique_ptr<TransportWriter>);
    Transport() = default;
    void release();
};

// Outgoing frames the queue holds before a sender waits.
inline constexpr std::size_t kOutgoingQueueSize = 8;

// Starts the read loop and then the write loop on the runtime. Cannot fail.
Transport start_transport(rt::Runtime& runtime, std::unique_ptr<TransportReader> reader,
                          std::unique_ptr<TransportWriter> writer);

// Cancels the link, aborts both loops and returns when both have ended and the reader and writer
// have been released (on the blocking pool: the calling task waits without holding a worker). Every
// waiting request ends with Closed; later requests fail with Closed. A second call only logs and
// cancels again.
rt::Async<void> shutdown_transport(Transport& transport);

// Returns when every frame queued before it has been written and its transfers completed, or
// when that can no longer happen (the write loop ended, or the response time-out elapsed).
rt::Async<void> flush_transport(Transport& transport);

}  // namespace korvane::client
