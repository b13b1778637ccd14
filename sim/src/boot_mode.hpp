#pragma once
// The hook for a simulator of the chip's ROM serial bootloader.
//
// After RestartIntoBoot a board leaves the bus as a Korvane and, on real hardware, shows up as
// the chip's boot-mode USB serial port (vendor 0x303A, product 0x1001, serial number = the MAC
// in hex). A boot-mode simulator provides that port: it is told when a board enters boot mode,
// serves the bus's serial.list and serial.lines requests, and ends boot mode through its host
// when the chip is reset into its firmware.
//
// To add one, put its sources in sim/src/boot/ with a definition of `make_boot_mode`; the build
// then uses them instead of boot_mode_none.cpp, which has none.

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board.hpp"
#include "korvane/core/json.hpp"
#include "korvane/hw/simbus.hpp"

namespace korvane::sim {

// What the simulator offers a boot-mode simulator.
class BootModeHost {
  public:
    virtual ~BootModeHost() = default;
    virtual asio::io_context& io() = 0;
    // Ends boot mode: the board starts its firmware and comes back on USB under a new device
    // id. A bootloader rewritten meanwhile goes into `board.boot_digest` before this call.
    virtual void start_firmware(Board& board) = 0;
    virtual void note(Board& board, std::string what, std::string detail) = 0;
};

class BootMode {
  public:
    virtual ~BootMode() = default;

    // The board has left the bus into ROM boot mode.
    virtual void enter(Board& board) = 0;
    // The board leaves boot mode (it starts its firmware, or the test removes it); after this
    // call the reference is no longer used.
    virtual void leave(Board& board) = 0;

    // serial.list: appends the port objects of the bus protocol to an open JSON array.
    virtual void list_ports(simbus::JsonWriter& ports) = 0;
    // serial.lines: the modem lines of the port named `name`; an error text when there is no
    // such port.
    virtual std::optional<std::string> set_lines(std::string_view name, bool dtr, bool rts) = 0;

    // A control command whose "cmd" begins with "boot." (for tests): writes the members of the
    // reply into an open object, or returns an error text.
    virtual std::optional<std::string> control(std::string_view cmd, const json::Value& command,
                                               simbus::JsonWriter& reply) = 0;
};

// The boot mode built into the simulator; null when it has none.
std::unique_ptr<BootMode> make_boot_mode(BootModeHost& host);

}  // namespace korvane::sim
