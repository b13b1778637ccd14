#pragma once
// An in-memory device for the link's tests: the host's reader returns the chunks the test (or the
// device's handler) sends, and the host's writer hands every frame it writes to the device side.
// Empty writes (flush markers) reach the device as empty byte lists, so a test can tell what was
// written before a flush.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/client/frame.hpp"
#include "korvane/client/protocol.hpp"
#include "korvane/client/transport.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::client::testing {

using namespace std::chrono_literals;

// Hang guard for waits that must end; never a timing assertion.
inline constexpr rt::Duration kGuard = 20s;

using ReadItem = std::expected<Bytes, IoError>;
using WritePermit = std::expected<void, IoError>;

class MemoryDevice {
  public:
    // Handles one request frame; replies through the device (or not at all).
    using Handler = std::function<void(MemoryDevice&, const Frame&)>;

    // With `gated_writes`, every non-empty write waits for permit_write (or fails with
    // fail_write).
    explicit MemoryDevice(bool gated_writes = false);
    ~MemoryDevice();
    MemoryDevice(const MemoryDevice&) = delete;
    MemoryDevice& operator=(const MemoryDevice&) = delete;

    // The host's side: a transport on this device's reader and writer (once).
    Transport start(rt::Runtime& runtime);

    // ---- the device's side
    void send_bytes(Bytes chunk);  // one chunk for the host's reader
    void reply(std::uint8_t request_id, Bytes payload, bool inner = false, bool overload = false);
    void reply_status(std::uint8_t request_id, std::uint8_t status, Bytes body = {});
    void fail_read(std::string text);  // the host's next read fails
    void permit_write();
    void fail_write(std::string text);

    // The host's next write (an empty list for a flush); none once the writer is gone.
    rt::Async<std::optional<Bytes>> next_write();
    // The next request frame, flush markers skipped.
    rt::Async<std::optional<Frame>> next_request();
    // Writes made so far, without waiting.
    std::vector<Bytes> writes_so_far();

    // Answers every request with the handler from a task of its own until the device goes
    // (declare what the handler uses before the device, so that it outlives the server).
    void serve(rt::Runtime& runtime, Handler handler);

    // Cancelled when the host's reader or writer has been released.
    rt::CancellationToken reader_released;
    rt::CancellationToken writer_released;

  private:
    rt::Sender<ReadItem> to_host_;
    rt::Receiver<ReadItem> host_reads_;
    rt::Sender<Bytes> host_writes_;
    rt::Receiver<Bytes> from_host_;
    std::optional<rt::Sender<WritePermit>> gate_;
    std::optional<rt::Receiver<WritePermit>> gate_receiver_;
    std::optional<rt::Task<void>> server_;
};

// Requests of one slice: the tests' plain request is System Echo without an argument.
rt::Async<std::expected<PendingResponse, ProtocolError>> send_payload(Transport& link,
                                                                      Bytes payload);
rt::Async<std::expected<PendingResponse, ProtocolError>> send_echo(Transport& link);
rt::Async<std::expected<Bytes, ProtocolError>> transfer_echo(Transport& link);

// The frame carried by one write.
Frame frame_of(const Bytes& written);

// Runs the coroutine on the runtime and waits for it, within the hang guard.
void run(rt::Runtime& runtime, std::function<rt::Async<void>()> body);

// Waits (within the hang guard) for a token to be cancelled; false when the guard elapsed.
bool wait_cancelled(rt::Runtime& runtime, const rt::CancellationToken& token);

// Inside a coroutine: ASSERT_* cannot `return`, this can.
#define CO_ASSERT_TRUE(cond)                     \
    do {                                         \
        if (!(cond)) {                           \
            ADD_FAILURE() << "expected: " #cond; \
            co_return;                           \
        }                                        \
    } while (false)

}  // namespace korvane::client::testing
