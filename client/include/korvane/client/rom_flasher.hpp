#pragma once
// A flasher for the ESP32-S3 ROM serial bootloader, speaking the chip maker's published serial
// protocol over any `serial::Port`.
//
// What it does, in order:
// - connect: resets the chip into its download mode through the modem lines (the reset the
//   chip's USB serial/JTAG controller understands for a port of product 0x1001, the classic
//   two-transistor reset of a USB-to-UART bridge otherwise), synchronises with the ROM loader
//   (SYNC), reads the chip's magic register to make sure it is an ESP32-S3, loads the RAM stub
//   loader with MEM_BEGIN / MEM_DATA / MEM_END and waits for its greeting, then attaches the SPI
//   flash and sets its parameters (SPI_ATTACH, SPI_SET_PARAMS). The speed stays 115200 baud.
// - write: FLASH_BEGIN, one FLASH_DATA per block, then SPI_FLASH_MD5 of the written region
//   compared with the data's own MD5 (verification is always on, and nothing is skipped because
//   it already matches), then FLASH_END telling the stub to stay in the loader.
// - reset_into_firmware: the after-flash reset through the modem lines. The flasher never resets
//   the chip of its own accord after an operation.
//
// Data is sent uncompressed, in equal blocks of at most 1 KiB, so that every acknowledged block
// moves the progress. Every command has its own time limit (FlasherTimeouts). Every call blocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane/hw/serial.hpp"

namespace korvane::serial {

// The product id of the chip's own USB serial/JTAG controller.
inline constexpr std::uint16_t kUsbSerialJtagProduct = 0x1001;

struct FlasherError {
    enum class Kind : std::uint8_t {
        Port,       // the port failed under the flasher
        NoAnswer,   // the chip did not answer a command within its time limit
        Refused,    // the chip answered a command with a failure status
        BadReply,   // an answer did not have the form its command gives
        WrongChip,  // the chip is not an ESP32-S3
        NoStub,     // the stub loader did not greet after it was started
        Mismatch,   // the written region reads back with another MD5 than the data's
    };
    Kind kind;
    std::string message;

    std::string text() const { return message; }
    bool operator==(const FlasherError&) const = default;
};

// The time limits of the flasher's steps. The defaults suit a real chip; tests shorten them.
struct FlasherTimeouts {
    std::chrono::milliseconds sync{100};         // for the answer to one SYNC
    int sync_attempts = 5;                       // SYNCs after each reset into download mode
    int connect_attempts = 3;                    // resets into download mode before giving up
    std::chrono::milliseconds command{3000};     // every command not named below
    std::chrono::milliseconds stub_start{3000};  // from MEM_END to the stub's greeting
    std::chrono::milliseconds flash_begin{10000};
    std::chrono::milliseconds flash_block{5000};  // one FLASH_DATA, with the erase it may need
    std::chrono::milliseconds md5{5000};          // SPI_FLASH_MD5 per started MiB of the region
};

// The flasher's four progress calls for one written region.
class FlashProgressCalls {
  public:
    virtual ~FlashProgressCalls() = default;
    // Before the first block: where the region starts and how many blocks will be sent.
    virtual void init(std::uint32_t offset, std::uint64_t total_blocks) = 0;
    // After each acknowledged block: how many have been sent so far.
    virtual void update(std::uint64_t blocks_written) = 0;
    // The written region is being compared with the data.
    virtual void verifying() = 0;
    // The region is done; `skipped` tells whether it was left alone (never, with this flasher).
    virtual void finish(bool skipped) = 0;
};

// How a region of `length` bytes is cut into FLASH_DATA blocks: as few blocks of at most 1 KiB
// as will hold it, all of one size (a multiple of 4), so the last one, padded with 0xFF, wastes
// fewer than 4 bytes per block.
struct BlockLayout {
    std::uint32_t count = 0;
    std::uint32_t size = 0;
    bool operator==(const BlockLayout&) const = default;
};
inline constexpr std::uint32_t kMaxFlashBlock = 1024;
BlockLayout flash_block_layout(std::size_t length);

class RomFlasher {
  public:
    // Connects on an open port. `usb_product` is the port's USB product id, which picks the
    // reset into download mode; none for a port that is not a USB port.
    static std::expected<RomFlasher, FlasherError> connect(Port& port,
                                                           std::optional<std::uint16_t> usb_product,
                                                           FlasherTimeouts timeouts = {});

    // Writes `data` at flash offset `offset` and verifies it, reporting to `progress`.
    std::expected<void, FlasherError> write(std::uint32_t offset,
                                            std::span<const std::uint8_t> data,
                                            FlashProgressCalls& progress);

    // Resets the chip into its firmware through the modem lines: 100 ms pause; then, for the
    // USB serial/JTAG controller, DTR low, 100 ms, RTS high, DTR low and RTS high, 100 ms, RTS
    // low; for any other port, RTS high, 100 ms, RTS low.
    std::expected<void, FlasherError> reset_into_firmware();

    RomFlasher(RomFlasher&&) noexcept = default;
    RomFlasher& operator=(RomFlasher&&) noexcept = default;

  private:
    struct Reply {
        std::uint32_t value = 0;
        std::vector<std::uint8_t> data;  // the body without its status bytes
    };

    RomFlasher(Port& port, std::optional<std::uint16_t> usb_product, FlasherTimeouts timeouts)
        : port_(&port), usb_product_(usb_product), timeouts_(timeouts) {}

    std::expected<void, FlasherError> reset_into_download();
    std::expected<bool, FlasherError> try_sync();
    std::expected<void, FlasherError> load_stub();
    std::expected<void, FlasherError> attach_flash();

    std::expected<Reply, FlasherError> command(std::uint8_t op, std::span<const std::uint8_t> data,
                                               std::uint32_t checksum,
                                               std::chrono::milliseconds limit);
    std::expected<void, FlasherError> send(std::uint8_t op, std::span<const std::uint8_t> data,
                                           std::uint32_t checksum);
    // The next SLIP frame that arrives before `deadline`; none when nothing complete arrived.
    std::expected<std::optional<std::vector<std::uint8_t>>, FlasherError> next_frame(
        std::chrono::steady_clock::time_point deadline);

    Port* port_;
    std::optional<std::uint16_t> usb_product_;
    FlasherTimeouts timeouts_;
    bool stub_running_ = false;

    // Bytes read from the port and not yet taken into a frame.
    std::vector<std::uint8_t> input_;
    std::size_t input_pos_ = 0;
    std::vector<std::uint8_t> frame_;  // since the last 0xC0
    bool escaped_ = false;
    bool frame_broken_ = false;
};

}  // namespace korvane::serial
