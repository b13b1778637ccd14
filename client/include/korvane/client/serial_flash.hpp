#pragma once
// The blocking side of a bootloader update: finding the chip's boot-mode serial
// port by the board's MAC, writing images into its flash through the ROM serial
// bootloader with progress, and resetting the chip into its firmware.
//
// In ROM boot mode a Korvane shows up as the chip's own USB serial/JTAG port
// (vendor 0x303A, product 0x1001) whose USB serial number is its MAC. Every
// function here blocks; the device link calls them only on the runtime's
// blocking pool.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvane/client/wire.hpp"
#include "korvane/client/rom_flasher.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/hw/serial.hpp"

namespace korvane::client {

inline constexpr std::uint16_t kBootPortVendor = 0x303A;
inline constexpr std::uint16_t kBootPortProduct = serial::kUsbSerialJtagProduct;  // 0x1001

// One boot-mode serial port.
struct BootPort {
    MacAddress mac;
    std::string port_name;
    bool operator==(const BootPort&) const = default;
};

// One region to write: the bytes are the caller's for the length of the job.
struct FlashSegment {
    std::uint32_t offset = 0;
    std::span<const std::uint8_t> bytes;
};

// The progress of a bootloader update, from the device link to the page that
// shows it. The kind's number is its order.
struct BootloaderStep {
    enum class Kind : std::uint8_t {
        RestartingIntoBoot = 0,  // the caller restarts the device into ROM boot mode
        Writing = 1,             // `written` of `total` blocks of the image sent
        Restarting = 2,          // written; the chip was reset into its firmware
        Checking = 3,            // the device answers again; its boot images are read
    };
    Kind kind = Kind::RestartingIntoBoot;
    std::uint64_t written = 0;  // Writing only
    std::uint64_t total = 0;    // Writing only

    static BootloaderStep restarting_into_boot() { return {Kind::RestartingIntoBoot, 0, 0}; }
    static BootloaderStep writing(std::uint64_t written, std::uint64_t total) {
        return {Kind::Writing, written, total};
    }
    static BootloaderStep restarting() { return {Kind::Restarting, 0, 0}; }
    static BootloaderStep checking() { return {Kind::Checking, 0, 0}; }

    // "RestartingIntoBoot", "Writing { written: 3, total: 23 }", "Restarting",
    // "Checking".
    std::string debug() const;
    bool operator==(const BootloaderStep&) const = default;
};

using BootloaderSteps = rt::Sender<BootloaderStep>;

// The flasher's progress calls for one segment, sent as `Writing` steps on the
// caller's channel (a step the receiver no longer takes is dropped).
class FlashProgress final : public serial::FlashProgressCalls {
  public:
    explicit FlashProgress(BootloaderSteps& sender) : sender_(sender) {}
    void init(std::uint32_t offset, std::uint64_t total_blocks) override;
    void update(std::uint64_t blocks_written) override;
    void verifying() override {}
    void finish(bool) override {}

  private:
    BootloaderSteps& sender_;
    std::uint64_t total_ = 0;
};

// The error of the flashing job; each kind has one fixed text and reports its
// cause.
class FlashError {
  public:
    enum class Kind : std::uint8_t { ListPorts, PortGone, Open, Connect, Write, Reset };

    static FlashError list_ports(serial::SerialError source);
    static FlashError port_gone(std::string port);
    static FlashError open(std::string port, serial::SerialError source);
    static FlashError connect(std::string port, serial::FlasherError source);
    static FlashError write(std::uint32_t offset, serial::FlasherError source);
    static FlashError reset(serial::FlasherError source);

    Kind kind() const { return kind_; }
    const std::string& port() const { return port_; }  // PortGone, Open, Connect
    std::uint32_t offset() const { return offset_; }   // Write

    // "Couldn't list the serial ports", "Its serial port {} is gone", "Couldn't
    // open {}", "Couldn't connect to its bootloader on {}", "Writing at 0x0
    // failed", "Couldn't reset it into the firmware".
    std::string text() const;
    // The cause's text; none for PortGone.
    std::optional<std::string> source() const;
    // `ListPorts(..)`, `PortGone { port: ".." }`, `Write { offset: 0, source: ..
    // }`, ...
    std::string debug() const;

    bool operator==(const FlashError&) const = default;

  private:
    FlashError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::string port_;
    std::uint32_t offset_ = 0;
    std::optional<serial::SerialError> serial_source_;
    std::optional<serial::FlasherError> flasher_source_;
};

// The boot ports among listed ports, in listing order, one per MAC: USB ports
// of vendor 0x303A and product 0x1001 whose serial number reads as a MAC. The
// first port of a MAC is kept, unless its name is a "/dev/tty." name (at least
// 9 bytes), which any later port of that MAC replaces.
std::vector<BootPort> boot_ports(std::span<const serial::PortInfo> ports);

// The first USB port (with or without a serial number) named exactly `name`.
std::optional<serial::PortInfo> usb_port_named(std::span<const serial::PortInfo> ports,
                                               std::string_view name);

// The system's (or the simulated bus's) boot ports.
std::expected<std::vector<BootPort>, serial::SerialError> list_serial_ports();

// The name of the boot port whose serial number is `mac`, or none.
std::expected<std::optional<std::string>, serial::SerialError> find_boot_port(
    const MacAddress& mac);

// The USB details of the USB port named exactly `name`; PortGone when there is
// none.
std::expected<serial::PortInfo, FlashError> find_port_by_name(const std::string& name);

// Finds the port, opens it at 115200 8N1, connects the flasher (stub loader,
// verification on), writes each segment in order with a fresh FlashProgress on
// `sender`, and resets the chip into its firmware. The sender is only lent.
// `timeouts` are the flasher's.
std::expected<void, FlashError> flash_over_serial(const std::string& port_name,
                                                  std::span<const FlashSegment> segments,
                                                  BootloaderSteps& sender,
                                                  const serial::FlasherTimeouts& timeouts = {});

}  // namespace korvane::client

template <>
struct fmt::formatter<korvane::client::FlashError> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::FlashError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
