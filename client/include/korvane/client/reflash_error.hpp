#pragma once
// The errors and the progress of a bootloader update, as the Device page shows them: the steps
// of the update, the error of the flashing job and the error of the whole reflash. Plain
// records, apart from the operations, so that code which only shows them need not see the
// runtime.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korvane/client/errors.hpp"
#include "korvane/client/rom_flasher.hpp"
#include "korvane/hw/serial.hpp"

namespace korvane::client {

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

class ReflashError {
  public:
    enum class Kind : std::uint8_t {
        SystemInfo,  // the caller's GetSystemInfo failed
        Restart,     // the caller's restart into boot mode failed
        ListPorts,
        NoBootPort,
        Write,
        Panicked,
        NotBack,
        Check,
        NotTaken,
    };

    static ReflashError system_info(RequestError e) { return {Kind::SystemInfo, std::move(e)}; }
    static ReflashError restart(RequestError e) { return {Kind::Restart, std::move(e)}; }
    static ReflashError list_ports(serial::SerialError e) {
        return {Kind::ListPorts, std::move(e)};
    }
    static ReflashError no_boot_port(std::uint64_t seconds) { return {Kind::NoBootPort, seconds}; }
    static ReflashError write(FlashError e) { return {Kind::Write, std::move(e)}; }
    static ReflashError panicked(std::string why) { return {Kind::Panicked, std::move(why)}; }
    static ReflashError not_back(std::uint64_t seconds) { return {Kind::NotBack, seconds}; }
    static ReflashError check(RequestError e) { return {Kind::Check, std::move(e)}; }
    static ReflashError not_taken() { return {Kind::NotTaken, std::monostate{}}; }

    Kind kind() const { return kind_; }
    // What the kind carries (only meaningful for its own kind).
    const RequestError& request_error() const { return std::get<RequestError>(payload_); }
    const serial::SerialError& serial_error() const {
        return std::get<serial::SerialError>(payload_);
    }
    const FlashError& flash_error() const { return std::get<FlashError>(payload_); }
    std::uint64_t seconds() const { return std::get<std::uint64_t>(payload_); }

    // The fixed text the Device page shows, e.g. "Writing the bootloader failed".
    std::string text() const;
    // The cause's text; none for NoBootPort, NotBack and NotTaken.
    std::optional<std::string> source() const;
    // The kind's name with its payload: "NoBootPort(60)", "Write(PortGone { port: .. })",
    // "NotTaken".
    std::string debug() const;

    bool operator==(const ReflashError&) const = default;

  private:
    using Payload = std::variant<std::monostate, RequestError, serial::SerialError, FlashError,
                                 std::uint64_t, std::string>;
    ReflashError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

}  // namespace korvane::client

template <>
struct fmt::formatter<korvane::client::FlashError> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::FlashError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};

template <>
struct fmt::formatter<korvane::client::ReflashError> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::ReflashError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
