#pragma once
// A simulated ESP32-S3 in ROM boot mode, as seen through its USB serial/JTAG port: the ROM serial
// bootloader, the RAM stub loader once it has been uploaded and started, the chip's SPI flash,
// and the reset logic of the two modem lines.
//
// The chip checks what the host sends as the real one would: SLIP framing, the direction byte
// and size of every command, the data checksum and the sequence numbers of MEM_DATA and
// FLASH_DATA, and that what it is told to start is exactly the published stub loader. Whatever
// breaks a rule is noted in `violations()` (and answered as the real chip answers it, or not at
// all). Faults can be injected: a refused command, a wrong MD5, silence, the port vanishing.
//
// The modem lines, as the chip's USB serial/JTAG controller reads them: DTR high with RTS low
// asks for the next boot to be into the ROM's download mode, both low withdraws that, and RTS
// high with DTR low holds the chip in reset; when it leaves reset it boots into download mode if
// that was asked for when the reset began, else from its flash. Wired behind a USB-to-UART
// bridge instead (the classic two-transistor circuit, whose capacitor on the enable pin still
// holds the chip as the lines settle), it boots into download mode when it leaves reset with DTR
// high.
//
// Thread-safe: the port's thread feeds bytes, the bus's thread sets the lines, tests read the
// state.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::sim {

struct RomFaults {
    // Answer this command with a failure status (for MEM_DATA and FLASH_DATA only at block
    // `refuse_block`, when given).
    std::optional<std::uint8_t> refuse_command;
    std::optional<std::uint32_t> refuse_block;
    std::uint8_t refuse_error = 0xC4;  // the stub's "SPI operation failed"
    // Answer SPI_FLASH_MD5 with a digest that is not the flash's.
    bool wrong_md5 = false;
    // Answer nothing at all, or nothing from the first arrival of this command on.
    bool silent = false;
    std::optional<std::uint8_t> silent_from;
    // The port goes away when this command arrives.
    std::optional<std::uint8_t> vanish_at;
};

struct LineChange {
    bool dtr = false;
    bool rts = false;
    std::chrono::steady_clock::time_point at;
};

class RomChip {
  public:
    enum class State {
        Reset,     // held in reset by the lines
        Rom,       // the ROM loader answers
        Stub,      // the stub loader answers
        Firmware,  // booted from flash: the port is no longer the ROM's
        Gone,      // the port vanished
        Crashed,   // it jumped to code that is not the stub: silent until reset
    };

    enum class Wiring { UsbSerialJtag, UartBridge };

    static constexpr std::size_t kDefaultFlashSize = 4 * 1024 * 1024;

    explicit RomChip(RomFaults faults = {}, std::size_t flash_size = kDefaultFlashSize,
                     Wiring wiring = Wiring::UsbSerialJtag);

    // Bytes from the host; gives what the chip answers at once.
    std::vector<std::uint8_t> receive(std::span<const std::uint8_t> bytes);
    // Output the chip produced on its own (its boot message after a reset into download mode).
    std::vector<std::uint8_t> take_output();
    // One `serial.lines` message: both lines' state after a change, noted with its arrival time.
    void set_lines(bool dtr, bool rts);

    // Called once the chip has booted from its flash (after the lines' reset, or FLASH_END
    // asking for a reboot), and once the port vanishes. Set before use; run without the chip's
    // lock held.
    void on_firmware_boot(std::function<void()> fn);
    void on_vanish(std::function<void()> fn);

    State state() const;
    std::vector<LineChange> line_changes() const;
    std::vector<std::string> violations() const;
    // The bytes of the flash from `offset`.
    std::vector<std::uint8_t> flash(std::uint32_t offset, std::size_t size) const;
    void set_flash(std::uint32_t offset, std::span<const std::uint8_t> bytes);
    // The SHA-256 appended to the image at flash offset 0, when that is an ESP32-S3 image whose
    // checksum and digest hold (what a booting chip would check); none otherwise.
    std::optional<std::array<std::uint8_t, 32>> boot_digest() const;
    // How many commands of this opcode were answered.
    std::size_t answered(std::uint8_t op) const;

  private:
    struct Session {
        std::uint32_t size = 0;
        std::uint32_t blocks = 0;
        std::uint32_t block_size = 0;
        std::uint32_t offset = 0;
        std::uint32_t next_seq = 0;
        std::uint32_t written = 0;
    };

    void handle(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out,
                bool& vanished);
    void answer(std::vector<std::uint8_t>& out, std::uint8_t op, std::uint32_t value,
                std::span<const std::uint8_t> payload, std::uint8_t status, std::uint8_t error);
    bool take_data(std::uint8_t op, std::span<const std::uint8_t> packet,
                   std::optional<Session>& begun, std::span<const std::uint8_t>& block,
                   std::uint8_t& error);
    bool ram_holds_stub(std::uint32_t entry) const;
    void boot_download();
    void violation(std::string text);

    mutable std::mutex mutex_;
    RomFaults faults_;
    State state_ = State::Rom;
    bool silenced_ = false;
    Wiring wiring_;
    bool dtr_ = false;
    bool rts_ = false;
    bool download_asked_ = false;  // the USB serial/JTAG controller's request
    bool boot_download_ = false;   // whether the reset under way ends in download mode
    std::vector<LineChange> lines_;
    std::vector<std::string> violations_;
    std::vector<std::uint8_t> output_;
    std::map<std::uint8_t, std::size_t> answered_;

    // SLIP decoding of the host's bytes.
    std::vector<std::uint8_t> packet_;
    bool in_packet_ = false;
    bool escape_ = false;

    std::map<std::uint32_t, std::uint8_t> ram_;
    std::optional<Session> mem_;
    std::optional<Session> flash_session_;
    bool attached_ = false;
    std::uint32_t declared_flash_size_ = 0;
    std::vector<std::uint8_t> flash_;

    std::function<void()> on_firmware_boot_;
    std::function<void()> on_vanish_;
};

}  // namespace korvane::sim
