#include "korvane/client/rom_flasher.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <thread>

#include "korvane/client/flasher_stub.hpp"
#include "korvane/core/bytes.hpp"

namespace korvane::serial {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Kind = FlasherError::Kind;

// Command opcodes of the serial protocol.
enum Op : std::uint8_t {
    FLASH_BEGIN = 0x02,
    FLASH_DATA = 0x03,
    FLASH_END = 0x04,
    MEM_BEGIN = 0x05,
    MEM_END = 0x06,
    MEM_DATA = 0x07,
    SYNC = 0x08,
    READ_REG = 0x0A,
    SPI_SET_PARAMS = 0x0B,
    SPI_ATTACH = 0x0D,
    SPI_FLASH_MD5 = 0x13,
};

const char* op_name(std::uint8_t op) {
    switch (op) {
        case FLASH_BEGIN:
            return "FLASH_BEGIN";
        case FLASH_DATA:
            return "FLASH_DATA";
        case FLASH_END:
            return "FLASH_END";
        case MEM_BEGIN:
            return "MEM_BEGIN";
        case MEM_END:
            return "MEM_END";
        case MEM_DATA:
            return "MEM_DATA";
        case SYNC:
            return "SYNC";
        case READ_REG:
            return "READ_REG";
        case SPI_SET_PARAMS:
            return "SPI_SET_PARAMS";
        case SPI_ATTACH:
            return "SPI_ATTACH";
        case SPI_FLASH_MD5:
            return "SPI_FLASH_MD5";
        default:
            return "a command";
    }
}

constexpr std::uint8_t kEnd = 0xC0;
constexpr std::uint8_t kEsc = 0xDB;
constexpr std::uint8_t kEscEnd = 0xDC;
constexpr std::uint8_t kEscEsc = 0xDD;

// Every ROM holds a value that tells the chip family at this address; the ESP32-S3's is 9.
constexpr std::uint32_t kChipMagicAddress = 0x40001000;
constexpr std::uint32_t kEsp32S3Magic = 0x00000009;

// RAM is loaded in blocks of this size.
constexpr std::uint32_t kRamBlock = 0x800;

// The stub announces itself with this unsolicited packet.
constexpr std::array<std::uint8_t, 4> kGreeting{'O', 'H', 'A', 'I'};

// SPI flash parameters. Of these the stub only uses the total size, to refuse what would go past
// it. What the program writes is the bootloader region (at most 32 KiB from offset 0), which lies
// inside any flash an ESP32-S3 boots from, so a fixed 4 MiB serves without probing the flash chip;
// the rest are the geometry common to SPI NOR flash.
constexpr std::uint32_t kFlashSize = 4 * 1024 * 1024;
constexpr std::uint32_t kFlashBlock = 64 * 1024;
constexpr std::uint32_t kFlashSector = 4 * 1024;
constexpr std::uint32_t kFlashPage = 256;
constexpr std::uint32_t kFlashStatusMask = 0xFFFF;

// FLASH_END's argument: stay in the loader (0 would reboot the chip).
constexpr std::uint32_t kStayInLoader = 1;

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (auto v : values) bytes::append_le32(out, v);
    return out;
}

// The check value of a data packet: 0xEF, XORed with every byte of the data to write.
std::uint32_t data_checksum(std::span<const std::uint8_t> data) {
    std::uint8_t c = 0xEF;
    for (auto b : data) c ^= b;
    return c;
}

// The data packet of MEM_DATA and FLASH_DATA: length, sequence number, two zero words, data.
std::vector<std::uint8_t> data_packet(std::span<const std::uint8_t> data, std::uint32_t seq) {
    std::vector<std::uint8_t> out = words({static_cast<std::uint32_t>(data.size()), seq, 0, 0});
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::array<std::uint8_t, 16> md5_of(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

// Long enough for the bytes at 115200 baud (10 bits a byte), twice over, plus a second.
milliseconds write_limit(std::size_t bytes) {
    return milliseconds(1000 + bytes * 10 * 1000 * 2 / kBootBaudRate);
}

FlasherError port_failure(const SerialError& e) {
    return FlasherError{Kind::Port, e.text()};
}

// A sequence of modem-line changes and pauses that stops at the first failure.
class LineSteps {
  public:
    explicit LineSteps(Port& port) : port_(port) {}
    LineSteps& dtr(bool asserted) {
        if (result_) result_ = port_.set_dtr(asserted);
        return *this;
    }
    LineSteps& rts(bool asserted) {
        if (result_) result_ = port_.set_rts(asserted);
        return *this;
    }
    LineSteps& wait(milliseconds d) {
        if (result_) std::this_thread::sleep_for(d);
        return *this;
    }
    const std::expected<void, SerialError>& result() const { return result_; }

  private:
    Port& port_;
    std::expected<void, SerialError> result_;
};

}  // namespace

BlockLayout flash_block_layout(std::size_t length) {
    if (length == 0) return {};
    auto count = static_cast<std::uint32_t>((length + kMaxFlashBlock - 1) / kMaxFlashBlock);
    auto size = static_cast<std::uint32_t>((length + count - 1) / count);
    size = (size + 3) & ~std::uint32_t{3};
    return {count, size};
}

std::expected<RomFlasher, FlasherError> RomFlasher::connect(
    Port& port, std::optional<std::uint16_t> usb_product, FlasherTimeouts timeouts) {
    RomFlasher f(port, usb_product, timeouts);
    bool synced = false;
    for (int attempt = 0; attempt < std::max(1, timeouts.connect_attempts) && !synced; ++attempt) {
        if (auto r = f.reset_into_download(); !r) return std::unexpected(std::move(r.error()));
        for (int i = 0; i < std::max(1, timeouts.sync_attempts) && !synced; ++i) {
            auto r = f.try_sync();
            if (!r) return std::unexpected(std::move(r.error()));
            synced = *r;
        }
    }
    if (!synced) {
        return std::unexpected(
            FlasherError{Kind::NoAnswer, "its ROM bootloader did not answer SYNC"});
    }

    auto magic = f.command(READ_REG, words({kChipMagicAddress}), 0, timeouts.command);
    if (!magic) return std::unexpected(std::move(magic.error()));
    if (magic->value != kEsp32S3Magic) {
        return std::unexpected(FlasherError{
            Kind::WrongChip, fmt::format("the chip is not an ESP32-S3 (it reads {:#x} at {:#x})",
                                         magic->value, kChipMagicAddress)});
    }
    if (auto r = f.load_stub(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = f.attach_flash(); !r) return std::unexpected(std::move(r.error()));
    return f;
}

std::expected<void, FlasherError> RomFlasher::reset_into_download() {
    LineSteps lines(*port_);
    if (usb_product_ == kUsbSerialJtagProduct) {
        // The USB serial/JTAG controller reads the lines as requests: DTR high with RTS low asks
        // for the next boot to be into download mode, RTS high with DTR low resets the chip, and
        // both low withdraws the request. So the request comes first, the way from it to the
        // reset goes through both high (both low would withdraw it), and the release follows.
        // RTS is set after DTR each time: some drivers pass a DTR change on only with the next
        // RTS change.
        lines.dtr(false).rts(false).wait(milliseconds(100));
        lines.dtr(true).rts(false).wait(milliseconds(100));
        lines.rts(true).dtr(false).rts(true).wait(milliseconds(100));
        lines.dtr(false).rts(false);
    } else {
        // A USB-to-UART bridge board wires RTS to the chip's enable pin and DTR to its boot pin,
        // each through an inverting transistor.
        lines.dtr(false).rts(true).wait(milliseconds(100)).dtr(true).rts(false);
        lines.wait(milliseconds(50)).dtr(false);
    }
    if (!lines.result()) return std::unexpected(port_failure(lines.result().error()));
    // The ROM writes a boot message before it listens; nothing of it is needed.
    if (auto d = port_->discard_input(); !d) return std::unexpected(port_failure(d.error()));
    input_.clear();
    input_pos_ = 0;
    frame_.clear();
    escaped_ = false;
    frame_broken_ = false;
    stub_running_ = false;
    return {};
}

std::expected<bool, FlasherError> RomFlasher::try_sync() {
    std::vector<std::uint8_t> sync{0x07, 0x07, 0x12, 0x20};
    sync.insert(sync.end(), 32, 0x55);
    auto r = command(SYNC, sync, 0, timeouts_.sync);
    if (r) return true;
    if (r.error().kind == Kind::NoAnswer) return false;
    return std::unexpected(std::move(r.error()));
}

std::expected<void, FlasherError> RomFlasher::load_stub() {
    const FlasherStub& stub = esp32s3_flasher_stub();
    struct Segment {
        std::uint32_t address;
        const std::vector<std::uint8_t>& bytes;
    };
    for (const Segment& segment :
         {Segment{stub.text_address, stub.text}, Segment{stub.data_address, stub.data}}) {
        auto size = static_cast<std::uint32_t>(segment.bytes.size());
        std::uint32_t blocks = (size + kRamBlock - 1) / kRamBlock;
        auto begun = command(MEM_BEGIN, words({size, blocks, kRamBlock, segment.address}), 0,
                             timeouts_.command);
        if (!begun) return std::unexpected(std::move(begun.error()));
        for (std::uint32_t seq = 0; seq < blocks; ++seq) {
            std::span<const std::uint8_t> block(segment.bytes);
            block = block.subspan(seq * kRamBlock,
                                  std::min<std::size_t>(kRamBlock, size - seq * kRamBlock));
            auto sent =
                command(MEM_DATA, data_packet(block, seq), data_checksum(block), timeouts_.command);
            if (!sent) return std::unexpected(std::move(sent.error()));
        }
    }
    // First word 0: run the loaded program from its entry point.
    auto ended = command(MEM_END, words({0, stub.entry}), 0, timeouts_.command);
    if (!ended) return std::unexpected(std::move(ended.error()));

    auto deadline = Clock::now() + timeouts_.stub_start;
    for (;;) {
        auto frame = next_frame(deadline);
        if (!frame) return std::unexpected(std::move(frame.error()));
        if (!*frame) {
            return std::unexpected(FlasherError{Kind::NoStub, "the RAM stub loader did not start"});
        }
        if (std::ranges::equal(**frame, kGreeting)) break;
    }
    stub_running_ = true;
    return {};
}

std::expected<void, FlasherError> RomFlasher::attach_flash() {
    // 0: the chip's default SPI flash pins.
    auto attached = command(SPI_ATTACH, words({0}), 0, timeouts_.command);
    if (!attached) return std::unexpected(std::move(attached.error()));
    auto set =
        command(SPI_SET_PARAMS,
                words({0, kFlashSize, kFlashBlock, kFlashSector, kFlashPage, kFlashStatusMask}), 0,
                timeouts_.command);
    if (!set) return std::unexpected(std::move(set.error()));
    return {};
}

std::expected<void, FlasherError> RomFlasher::write(std::uint32_t offset,
                                                    std::span<const std::uint8_t> data,
                                                    FlashProgressCalls& progress) {
    if (data.empty()) {
        progress.finish(true);
        return {};
    }
    BlockLayout layout = flash_block_layout(data.size());
    auto begun =
        command(FLASH_BEGIN, words({layout.count * layout.size, layout.count, layout.size, offset}),
                0, timeouts_.flash_begin);
    if (!begun) return std::unexpected(std::move(begun.error()));
    progress.init(offset, layout.count);

    std::vector<std::uint8_t> block(layout.size);
    for (std::uint32_t seq = 0; seq < layout.count; ++seq) {
        auto part = data.subspan(static_cast<std::size_t>(seq) * layout.size);
        part = part.first(std::min<std::size_t>(part.size(), layout.size));
        std::ranges::copy(part, block.begin());
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(part.size()), block.end(),
                  std::uint8_t{0xFF});
        auto sent = command(FLASH_DATA, data_packet(block, seq), data_checksum(block),
                            timeouts_.flash_block);
        if (!sent) return std::unexpected(std::move(sent.error()));
        progress.update(seq + 1);
    }

    progress.verifying();
    auto size = static_cast<std::uint32_t>(data.size());
    auto mebibytes = (data.size() + (1u << 20) - 1) >> 20;
    auto sums = command(SPI_FLASH_MD5, words({offset, size, 0, 0}), 0,
                        timeouts_.md5 * static_cast<int>(std::max<std::size_t>(1, mebibytes)));
    if (!sums) return std::unexpected(std::move(sums.error()));
    if (sums->data.size() != 16) {
        return std::unexpected(FlasherError{
            Kind::BadReply,
            fmt::format("the answer to SPI_FLASH_MD5 holds {} bytes, not 16", sums->data.size())});
    }
    auto expected = md5_of(data);
    if (!std::ranges::equal(sums->data, expected)) {
        return std::unexpected(FlasherError{
            Kind::Mismatch, fmt::format("the flash at {:#x} reads back with MD5 {} instead of {}",
                                        offset, bytes::hex(sums->data), bytes::hex(expected))});
    }
    auto ended = command(FLASH_END, words({kStayInLoader}), 0, timeouts_.command);
    if (!ended) return std::unexpected(std::move(ended.error()));
    progress.finish(false);
    return {};
}

std::expected<void, FlasherError> RomFlasher::reset_into_firmware() {
    LineSteps lines(*port_);
    lines.wait(milliseconds(100));
    if (usb_product_ == kUsbSerialJtagProduct) {
        lines.dtr(false).wait(milliseconds(100)).rts(true).dtr(false).rts(true);
        lines.wait(milliseconds(100)).rts(false);
    } else {
        lines.rts(true).wait(milliseconds(100)).rts(false);
    }
    if (!lines.result()) return std::unexpected(port_failure(lines.result().error()));
    return {};
}

std::expected<void, FlasherError> RomFlasher::send(std::uint8_t op,
                                                   std::span<const std::uint8_t> data,
                                                   std::uint32_t checksum) {
    std::vector<std::uint8_t> packet{0x00, op};
    bytes::append_le16(packet, static_cast<std::uint16_t>(data.size()));
    bytes::append_le32(packet, checksum);
    packet.insert(packet.end(), data.begin(), data.end());

    std::vector<std::uint8_t> wire;
    wire.reserve(packet.size() + packet.size() / 64 + 2);
    wire.push_back(kEnd);
    for (auto b : packet) {
        if (b == kEnd) {
            wire.push_back(kEsc);
            wire.push_back(kEscEnd);
        } else if (b == kEsc) {
            wire.push_back(kEsc);
            wire.push_back(kEscEsc);
        } else {
            wire.push_back(b);
        }
    }
    wire.push_back(kEnd);
    if (auto w = port_->write(wire, write_limit(wire.size())); !w) {
        return std::unexpected(port_failure(w.error()));
    }
    return {};
}

std::expected<RomFlasher::Reply, FlasherError> RomFlasher::command(
    std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t checksum,
    milliseconds limit) {
    if (auto s = send(op, data, checksum); !s) return std::unexpected(std::move(s.error()));
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto frame = next_frame(deadline);
        if (!frame) return std::unexpected(std::move(frame.error()));
        if (!*frame) {
            return std::unexpected(FlasherError{
                Kind::NoAnswer,
                fmt::format("no answer to {} within {} ms", op_name(op), limit.count())});
        }
        const auto& f = **frame;
        // Anything that is not this command's answer (a late answer to an earlier SYNC, noise)
        // is passed over, as the protocol asks.
        if (f.size() < 8 || f[0] != 0x01 || f[1] != op) continue;
        std::size_t size = bytes::le16_at(f, 2);
        if (f.size() != 8 + size) continue;
        std::span<const std::uint8_t> body(f.begin() + 8, f.end());
        // The stub ends every answer with two status bytes; the ROM with four, of which the
        // first two count.
        std::size_t status_len = stub_running_ || body.size() < 4 ? 2 : 4;
        if (body.size() < status_len) {
            return std::unexpected(FlasherError{
                Kind::BadReply, fmt::format("the answer to {} has no status", op_name(op))});
        }
        auto status = body.subspan(body.size() - status_len);
        if (status[0] != 0) {
            return std::unexpected(FlasherError{
                Kind::Refused,
                fmt::format("{} was refused (error {:#04x})", op_name(op), status[1])});
        }
        Reply reply;
        reply.value = bytes::le32_at(f, 4);
        reply.data.assign(body.begin(), body.end() - static_cast<std::ptrdiff_t>(status_len));
        return reply;
    }
}

std::expected<std::optional<std::vector<std::uint8_t>>, FlasherError> RomFlasher::next_frame(
    Clock::time_point deadline) {
    for (;;) {
        while (input_pos_ < input_.size()) {
            std::uint8_t b = input_[input_pos_++];
            if (b == kEnd) {
                // Every 0xC0 closes what came since the one before. What lies outside a packet
                // (the ROM's boot text, a torn packet) comes out as a frame no answer matches.
                bool complete = !frame_.empty() && !frame_broken_ && !escaped_;
                std::vector<std::uint8_t> done;
                done.swap(frame_);
                escaped_ = false;
                frame_broken_ = false;
                if (complete) return std::optional<std::vector<std::uint8_t>>(std::move(done));
                continue;
            }
            if (escaped_) {
                escaped_ = false;
                if (b == kEscEnd)
                    frame_.push_back(kEnd);
                else if (b == kEscEsc)
                    frame_.push_back(kEsc);
                else
                    frame_broken_ = true;
            } else if (b == kEsc) {
                escaped_ = true;
            } else {
                frame_.push_back(b);
            }
        }
        input_.clear();
        input_pos_ = 0;
        auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::optional<std::vector<std::uint8_t>>();
        input_.resize(4096);
        auto n = port_->read(input_, left);
        if (!n) {
            input_.clear();
            return std::unexpected(port_failure(n.error()));
        }
        input_.resize(*n);
    }
}

}  // namespace korvane::serial
