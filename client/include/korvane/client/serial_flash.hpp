#pragma once
// The blocking side of a bootloader update: finding the chip's boot-mode serial
// port by the board's MAC, writing images into its flash through the ROM serial
// bootloader with progress, and resetting the chip into its firmware.
//
// In ROM boot mode a Korvane shows up as the chip's own USB serial/JTAG port
// (vendor 0x303A, product 0x1001) whose USB serial number is its MAC. Every
// function here blocks; the device link calls them only on the runtime's
// blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/client/reflash_error.hpp"
#include "korvane/client/rom_flasher.hpp"
#include "korvane/client/wire.hpp"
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

// The boot ports among listed ports, in listing order, one per MAC: USB ports
// of vendor 0x303A and product 0x1001 whose serial number reads as a MAC. The
// first port of a MAC is kept, unless its name is a "/dev/tty." name (at least
// 9 bytes), which any later port of that MAC replaces.
std::vector<BootPort> boot_ports(std::span<const serial::PortInfo> ports);

// The first USB port (with or without a serial number) named exactly `name`.
std::optional<serial::PortInfo> usb_port_named(std::span<const serial::PortInfo> ports,
                                               std::string_view name);

// The boot ports among the backend's ports.
std::expected<std::vector<BootPort>, serial::SerialError> list_serial_ports(serial::Backend& ports);

// The name of the boot port whose serial number is `mac`, or none.
std::expected<std::optional<std::string>, serial::SerialError> find_boot_port(
    serial::Backend& ports, const MacAddress& mac);

// The USB details of the USB port named exactly `name`; PortGone when there is
// none.
std::expected<serial::PortInfo, FlashError> find_port_by_name(serial::Backend& ports,
                                                              const std::string& name);

// Finds the port, opens it at 115200 8N1, connects the flasher (stub loader,
// verification on), writes each segment in order with a fresh FlashProgress on
// `sender`, and resets the chip into its firmware. The sender is only lent.
// `timeouts` are the flasher's.
std::expected<void, FlashError> flash_over_serial(serial::Backend& ports,
                                                  const std::string& port_name,
                                                  std::span<const FlashSegment> segments,
                                                  BootloaderSteps& sender,
                                                  const serial::FlasherTimeouts& timeouts = {});

}  // namespace korvane::client
