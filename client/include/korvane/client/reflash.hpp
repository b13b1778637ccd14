#pragma once
// Rewriting a Korvane's second-stage bootloader through the chip's ROM serial bootloader, once
// the board's MAC is known and the device has been sent into ROM boot mode: wait for the boot
// port, write the image at flash offset 0 (on the runtime's blocking pool), wait until the
// device is back on USB running its firmware, and compare the bootloader digest it reports with
// the image's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "korvane/client/errors.hpp"
#include "korvane/client/serial_flash.hpp"
#include "korvane/client/wire.hpp"
#include "korvane/client/bootloader_image.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/hw/usb.hpp"

namespace korvane::client {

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

// The waits of a reflash and the USB layer it looks through. The defaults are the operation's;
// tests shorten them.
struct ReflashOptions {
    std::chrono::seconds boot_port{60};      // looking for the boot port, from the start
    std::chrono::seconds device_return{30};  // waiting for the device, from the end of the write
    rt::Duration pause = std::chrono::milliseconds(250);  // between two looks or reopen attempts
    rt::Duration response_timeout = std::chrono::seconds(5);  // of the link reopened after it
    serial::FlasherTimeouts flasher;
    std::shared_ptr<usb::Backend> usb;  // none: the process's USB layer (usb::system())
};

// Runs on the calling task's runtime (its blocking steps on the runtime's blocking pool). The
// progress sender is moved in and released when the operation ends, on every path.
rt::Async<std::expected<void, ReflashError>> reflash_bootloader(bootloader::BootloaderImage image,
                                                                BootloaderSteps progress,
                                                                MacAddress mac,
                                                                ReflashOptions options = {});

}  // namespace korvane::client

template <>
struct fmt::formatter<korvane::client::ReflashError> : fmt::formatter<std::string_view> {
    auto format(const korvane::client::ReflashError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
