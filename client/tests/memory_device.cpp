#include "memory_device.hpp"

namespace korvane::client::testing {

namespace {

class MemoryReader final : public TransportReader {
  public:
    MemoryReader(rt::Receiver<ReadItem> chunks, rt::CancellationToken released)
        : chunks_(std::move(chunks)), released_(std::move(released)) {}
    ~MemoryReader() override { released_.cancel(); }

    rt::Async<std::expected<Bytes, IoError>> read() override {
        auto item = co_await chunks_.recv();
        if (!item) co_return std::unexpected(IoError{"the device went away"});
        co_return std::move(*item);
    }

  private:
    rt::Receiver<ReadItem> chunks_;
    rt::CancellationToken released_;
};

class MemoryWriter final : public TransportWriter {
  public:
    MemoryWriter(rt::Sender<Bytes> out, std::optional<rt::Receiver<WritePermit>> gate,
                 rt::CancellationToken released)
        : out_(std::move(out)), gate_(std::move(gate)), released_(std::move(released)) {}
    ~MemoryWriter() override { released_.cancel(); }

    rt::Async<std::expected<void, IoError>> write(Bytes bytes) override {
        if (gate_ && !bytes.empty()) {
            auto permit = co_await gate_->recv();
            if (!permit) co_return std::unexpected(IoError{"the gate closed"});
            if (!*permit) co_return std::unexpected(permit->error());
        }
        if (!out_.send_now(std::move(bytes))) {
            co_return std::unexpected(IoError{"the device went away"});
        }
        co_return std::expected<void, IoError>();
    }

  private:
    rt::Sender<Bytes> out_;
    std::optional<rt::Receiver<WritePermit>> gate_;
    rt::CancellationToken released_;
};

rt::Async<void> serve_requests(MemoryDevice* device, MemoryDevice::Handler handler) {
    while (auto frame = co_await device->next_request()) handler(*device, *frame);
}

}  // namespace

MemoryDevice::MemoryDevice(bool gated_writes) {
    auto [reads_tx, reads_rx] = rt::unbounded_channel<ReadItem>();
    to_host_ = std::move(reads_tx);
    host_reads_ = std::move(reads_rx);
    auto [writes_tx, writes_rx] = rt::unbounded_channel<Bytes>();
    host_writes_ = std::move(writes_tx);
    from_host_ = std::move(writes_rx);
    if (gated_writes) {
        auto [gate_tx, gate_rx] = rt::unbounded_channel<WritePermit>();
        gate_ = std::move(gate_tx);
        gate_receiver_ = std::move(gate_rx);
    }
}

MemoryDevice::~MemoryDevice() {
    if (server_) {
        server_->abort();
        server_->join();
    }
}

Transport MemoryDevice::start(rt::Runtime& runtime) {
    auto reader = std::make_unique<MemoryReader>(std::move(host_reads_), reader_released);
    auto writer = std::make_unique<MemoryWriter>(std::move(host_writes_), std::move(gate_receiver_),
                                                 writer_released);
    gate_receiver_.reset();
    return start_transport(runtime, std::move(reader), std::move(writer));
}

void MemoryDevice::send_bytes(Bytes chunk) {
    to_host_.send_now(ReadItem(std::move(chunk)));
}

void MemoryDevice::reply(std::uint8_t request_id, Bytes payload, bool inner, bool overload) {
    PacketHeader header;
    header.request_id = request_id;
    header.inner = inner;
    header.overload = overload;
    send_bytes(encode_frame(header, payload));
}

void MemoryDevice::reply_status(std::uint8_t request_id, std::uint8_t status, Bytes body) {
    Bytes payload{status, 0};
    payload.insert(payload.end(), body.begin(), body.end());
    reply(request_id, std::move(payload));
}

void MemoryDevice::fail_read(std::string text) {
    to_host_.send_now(ReadItem(std::unexpected(IoError{std::move(text)})));
}

void MemoryDevice::permit_write() {
    gate_->send_now(WritePermit());
}

void MemoryDevice::fail_write(std::string text) {
    gate_->send_now(WritePermit(std::unexpected(IoError{std::move(text)})));
}

rt::Async<std::optional<Bytes>> MemoryDevice::next_write() {
    co_return co_await from_host_.recv();
}

rt::Async<std::optional<Frame>> MemoryDevice::next_request() {
    for (;;) {
        auto written = co_await from_host_.recv();
        if (!written) co_return std::nullopt;
        if (!written->empty()) co_return frame_of(*written);
    }
}

std::vector<Bytes> MemoryDevice::writes_so_far() {
    std::vector<Bytes> writes;
    while (auto w = from_host_.try_recv()) writes.push_back(std::move(*w));
    return writes;
}

void MemoryDevice::serve(rt::Runtime& runtime, Handler handler) {
    server_ = runtime.spawn(serve_requests(this, std::move(handler)));
}

rt::Async<std::expected<PendingResponse, ProtocolError>> send_payload(Transport& link,
                                                                      Bytes payload) {
    std::span<const std::uint8_t> parts[] = {payload};
    co_return co_await send_request(link, parts);
}

rt::Async<std::expected<PendingResponse, ProtocolError>> send_echo(Transport& link) {
    Bytes echo{0x00, 0x01};
    co_return co_await send_payload(link, std::move(echo));
}

rt::Async<std::expected<Bytes, ProtocolError>> transfer_echo(Transport& link) {
    Bytes echo{0x00, 0x01};
    std::span<const std::uint8_t> parts[] = {echo};
    co_return co_await protocol_transfer_vectored(link, parts);
}

Frame frame_of(const Bytes& written) {
    Bytes buffer = written;
    auto frame = decode_frame(buffer);
    EXPECT_TRUE(frame.has_value()) << "a write carries one whole frame";
    EXPECT_TRUE(buffer.empty()) << "a write carries exactly one frame";
    return frame.value_or(Frame{});
}

void run(rt::Runtime& runtime, std::function<rt::Async<void>()> body) {
    auto task = runtime.spawn(body());
    auto result = task.join_for(kGuard);
    if (!result) {
        ADD_FAILURE() << "hang guard: the test's coroutine did not end";
        task.abort();
        task.join();
        return;
    }
    if (!result->has_value()) {
        ADD_FAILURE() << "the test's coroutine ended without finishing: "
                      << result->error().message;
    }
}

bool wait_cancelled(rt::Runtime& runtime, const rt::CancellationToken& token) {
    auto wait = [](rt::CancellationToken t) -> rt::Async<bool> {
        auto limited = co_await rt::with_timeout(kGuard, t.cancelled());
        co_return limited.has_value();
    };
    auto result = runtime.block_on(wait(token));
    return result.has_value() && *result;
}

}  // namespace korvane::client::testing
