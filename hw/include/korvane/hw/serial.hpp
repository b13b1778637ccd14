#pragma once
// Serial ports: listing with their USB details, opening one at the boot-mode line settings
// (115200 baud, 8 data bits, no parity, one stop bit, no flow control), byte input and output with
// a time limit on every call, and the two modem-control lines DTR and RTS.
//
// The ports come from a `Backend`, which whoever needs ports is handed: on a real machine the
// operating system's, through libserialport; on the simulated hardware bus, the bus's: listed
// with its `serial.list` request, their data carried by the pseudo-terminal the bus names for
// each, and the modem lines sent as `serial.lines` requests, since a pseudo-terminal has none.
//
// Every call here blocks the calling thread; the device link makes them only on the runtime's
// blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::simbus {
class Client;
}

namespace korvane::serial {

// The speed of a chip's ROM serial bootloader; ports are opened at it.
inline constexpr std::uint32_t kBootBaudRate = 115200;

// One listed serial port. The USB fields are present only for a USB port, and each string only
// when the port reports it.
struct PortInfo {
    std::string name;  // what the system lists and opens ("/dev/ttyACM0", "COM7")
    std::optional<std::uint16_t> vendor;
    std::optional<std::uint16_t> product;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product_name;

    bool is_usb() const { return vendor.has_value() && product.has_value(); }
    bool operator==(const PortInfo&) const = default;
};

struct SerialError {
    enum class Kind : std::uint8_t {
        List,      // the ports could not be listed
        Open,      // the port could not be opened or set up
        Io,        // a read, a write or a line change failed
        TimedOut,  // a write did not complete within its time limit
        Gone,      // the port went away while open
    };
    Kind kind;
    std::string message;  // the system's (or the bus's) own words, with the port's name

    std::string text() const { return message; }
    bool operator==(const SerialError&) const = default;
};

// An open port, or anything that carries bytes and two modem lines like one (the flasher is
// written against this interface, so tests and benchmarks can run it over an in-process link).
//
// A time limit is a real bound on one call: it is never "forever", and a limit of zero or less
// means "only what is there already".
class Port {
  public:
    virtual ~Port() = default;

    virtual const std::string& name() const = 0;

    // Writes every byte, waiting at most `limit` in all; `TimedOut` when they did not all go.
    virtual std::expected<void, SerialError> write(std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds limit) = 0;

    // Reads the bytes that have arrived, at most `buffer.size()`, waiting at most `limit` for the
    // first one. 0 means that nothing arrived in time.
    virtual std::expected<std::size_t, SerialError> read(std::span<std::uint8_t> buffer,
                                                         std::chrono::milliseconds limit) = 0;

    // Sets one modem-control line: true asserts it ("high"), false releases it ("low").
    virtual std::expected<void, SerialError> set_dtr(bool asserted) = 0;
    virtual std::expected<void, SerialError> set_rts(bool asserted) = 0;

    // Drops whatever input has arrived and not been read.
    virtual std::expected<void, SerialError> discard_input() = 0;
};

// Where the ports come from. Thread-safe; every call blocks.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual std::string_view name() const = 0;

    // Every serial port, in the order the system (or the bus) lists them.
    virtual std::expected<std::vector<PortInfo>, SerialError> list_ports() = 0;

    // Opens the port of that name at 115200 8N1 without flow control, leaving the modem lines
    // as they are.
    virtual std::expected<std::unique_ptr<Port>, SerialError> open_port(
        const std::string& name) = 0;
};

// The operating system's ports, through libserialport. A build that carries the synthetic test
// bootloader (KORVANE_TEST_BOOTLOADER) lists them but never opens one: that image must not reach
// a real chip.
std::shared_ptr<Backend> make_system_backend();

// The ports of the simulated bus behind `client`.
std::shared_ptr<Backend> make_sim_backend(std::shared_ptr<simbus::Client> client);

// Sends the state of both lines after a change (the simulated bus's `serial.lines`).
using LineSetter = std::function<std::expected<void, SerialError>(bool dtr, bool rts)>;

// The data of a port carried by a pseudo-terminal (`path`), put in raw mode at 115200 8N1, with
// its modem lines reported through `lines`. `name` is the port's listed name, used in messages.
// This is how a port of the simulated bus is opened; on Windows, only under wine on the host of
// the terminal, through the Win32 serial calls.
std::expected<std::unique_ptr<Port>, SerialError> open_pseudo_terminal(std::string name,
                                                                       const std::string& path,
                                                                       LineSetter lines);

}  // namespace korvane::serial
