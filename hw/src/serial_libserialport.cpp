// The operating system's serial ports, through libserialport.

#include <fmt/format.h>
#include <libserialport.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "korvane/hw/serial.hpp"
#include "serial_system.hpp"

namespace korvane::serial {

namespace {

using Kind = SerialError::Kind;

// libserialport keeps the system's error of the last failed call per thread.
std::string last_error() {
    // The library allocates this text, so it is copied into a string first and then given back
    // through the library's own free function.
    char* text = sp_last_error_message();
    std::string message = text != nullptr ? text : "unknown error";
    sp_free_error_message(text);
    return message;
}

// Builds the message as port, action and reason, such as "ttyUSB0: opening the port: out of
// memory". The argument, memory and support codes carry no system error, so each has a fixed text;
// SP_ERR_FAIL reaches the default branch and asks last_error(). Call this before another library
// call can replace that error.
SerialError failure(Kind kind, std::string_view port, std::string_view doing, sp_return code) {
    std::string why;
    switch (code) {
        case SP_ERR_ARG:
            why = "invalid argument";
            break;
        case SP_ERR_MEM:
            why = "out of memory";
            break;
        case SP_ERR_SUPP:
            why = "not supported on this system";
            break;
        default:
            why = last_error();
            break;
    }
    // Listing concerns no single port, so list() passes an empty name and the message starts with
    // the action.
    if (port.empty()) return SerialError{kind, fmt::format("{}: {}", doing, why)};
    return SerialError{kind, fmt::format("{}: {}: {}", port, doing, why)};
}

// A device that was unplugged while open fails its calls with one of these.
bool means_gone() {
#ifdef _WIN32
    return false;
#else
    // Reads the error left by the last failed call on this thread, so the answer holds only
    // straight after that failure.
    int code = sp_last_error_code();
    return code == EIO || code == ENXIO || code == ENODEV;
#endif
}

// Copies a string that belongs to the port structure, so the copy outlives sp_free_port_list().
// Null means the device gave no such text; an empty string stays a present, empty value.
std::optional<std::string> owned_text(char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

// libserialport reads a limit of 0 as "wait forever"; a limit at or below zero here means "only
// what is there", which the non-blocking calls give.
unsigned int limit_ms(std::chrono::milliseconds limit) {
    // Caps only the upper end, so callers pass limits above zero. Without the cap, 4294967296 ms
    // would wrap to 0 in a 32-bit unsigned int and turn a long limit into an endless wait.
    auto count = std::min<std::chrono::milliseconds::rep>(limit.count(),
                                                          std::numeric_limits<unsigned int>::max());
    return static_cast<unsigned int>(count);
}

// Owns an sp_port that is already open and configured, and releases it on destruction. Copying is
// disabled because two owners would close and free the same port twice.
class SystemPort final : public Port {
  public:
    SystemPort(std::string name, sp_port* port) : name_(std::move(name)), port_(port) {}
    ~SystemPort() override {
        // Closing needs the port structure, so it comes before the structure is freed.
        sp_close(port_);
        sp_free_port(port_);
    }
    SystemPort(const SystemPort&) = delete;
    SystemPort& operator=(const SystemPort&) = delete;

    const std::string& name() const override { return name_; }

    // Succeeds only when the whole span was accepted. A failed call becomes Io or Gone through
    // io_failure(), and a short count becomes TimedOut.
    std::expected<void, SerialError> write(std::span<const std::uint8_t> bytes,
                                           std::chrono::milliseconds limit) override {
        if (bytes.empty()) return {};
        sp_return r = limit.count() > 0
                          ? sp_blocking_write(port_, bytes.data(), bytes.size(), limit_ms(limit))
                          : sp_nonblocking_write(port_, bytes.data(), bytes.size());
        if (r < 0) return std::unexpected(io_failure("write", r));
        // A count such as 3 of 8 is not an error to the library. Those 3 bytes have already been
        // accepted, so a caller that resends the whole span would repeat them.
        if (static_cast<std::size_t>(r) < bytes.size()) {
            return std::unexpected(
                SerialError{Kind::TimedOut,
                            fmt::format("{}: only {} of {} bytes were written within {} ms", name_,
                                        static_cast<int>(r), bytes.size(), limit.count())});
        }
        return {};
    }

    // Returns as soon as some bytes arrive and does not wait to fill the buffer. A result of 0
    // means nothing came within the limit, which is a success and not an error.
    std::expected<std::size_t, SerialError> read(std::span<std::uint8_t> buffer,
                                                 std::chrono::milliseconds limit) override {
        if (buffer.empty()) return 0;
        sp_return r = limit.count() > 0 ? sp_blocking_read_next(port_, buffer.data(), buffer.size(),
                                                                limit_ms(limit))
                                        : sp_nonblocking_read(port_, buffer.data(), buffer.size());
        if (r < 0) return std::unexpected(io_failure("read", r));
        return static_cast<std::size_t>(r);
    }

    std::expected<void, SerialError> set_dtr(bool asserted) override {
        sp_return r = sp_set_dtr(port_, asserted ? SP_DTR_ON : SP_DTR_OFF);
        if (r < 0) return std::unexpected(io_failure("set DTR", r));
        return {};
    }

    std::expected<void, SerialError> set_rts(bool asserted) override {
        sp_return r = sp_set_rts(port_, asserted ? SP_RTS_ON : SP_RTS_OFF);
        if (r < 0) return std::unexpected(io_failure("set RTS", r));
        return {};
    }

    // Drops received bytes that have not been read yet; output still waiting to be sent is left
    // alone.
    std::expected<void, SerialError> discard_input() override {
        sp_return r = sp_flush(port_, SP_BUF_INPUT);
        if (r < 0) return std::unexpected(io_failure("discard input", r));
        return {};
    }

  private:
    // Only SP_ERR_FAIL comes with a system error. For other codes means_gone() would look at a
    // stale value from an earlier call, so the code is tested first.
    SerialError io_failure(std::string_view doing, sp_return code) const {
        if (code == SP_ERR_FAIL && means_gone()) {
            return SerialError{Kind::Gone, fmt::format("{} is gone", name_)};
        }
        return failure(Kind::Io, name_, doing, code);
    }

    std::string name_;
    // Owned and open for the whole life of the object.
    sp_port* port_;
};

}  // namespace

namespace system_ports {

// A namespace-level const is local to its source file by default; the extern declaration in
// serial_system.hpp is what lets serial_system.cpp link to this one.
const std::string_view kBackendName = "libserialport";

std::expected<std::vector<PortInfo>, SerialError> list() {
    sp_port** list = nullptr;
    sp_return r = sp_list_ports(&list);
    if (r < 0) return std::unexpected(failure(Kind::List, {}, "listing the serial ports", r));
    std::vector<PortInfo> ports;
    // The library ends the array with a null pointer, so a system without ports gives an empty
    // vector.
    for (sp_port** p = list; *p != nullptr; ++p) {
        PortInfo info;
        info.name = sp_get_port_name(*p);
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
            // Both ids start at -1 so that an unset one fails the check below. Such a port is
            // still listed, just without its USB details.
            int vid = -1;
            int pid = -1;
            if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK && vid >= 0 && pid >= 0) {
                info.vendor = static_cast<std::uint16_t>(vid);
                info.product = static_cast<std::uint16_t>(pid);
                info.serial_number = owned_text(sp_get_port_usb_serial(*p));
                info.manufacturer = owned_text(sp_get_port_usb_manufacturer(*p));
                info.product_name = owned_text(sp_get_port_usb_product(*p));
            }
        }
        ports.push_back(std::move(info));
    }
    // Frees the array and its ports together, so it must follow the loop that copies their
    // strings.
    sp_free_port_list(list);
    return ports;
}

#ifndef KORVANE_SERIAL_SIMULATED_ONLY
// Until the SystemPort is made at the end, each failure path must release by hand what was
// acquired so far: nothing after a failed lookup, the structure after a failed open, and both the
// open handle and the structure after a failed setup.
std::expected<std::unique_ptr<Port>, SerialError> open(const std::string& name) {
    sp_port* port = nullptr;
    sp_return r = sp_get_port_by_name(name.c_str(), &port);
    if (r < 0) return std::unexpected(failure(Kind::Open, name, "finding the port", r));
    r = sp_open(port, SP_MODE_READ_WRITE);
    if (r < 0) {
        // The message is built before the port is freed, since cleanup calls could replace the
        // system error it reads.
        auto error = failure(Kind::Open, name, "opening the port", r);
        sp_free_port(port);
        return std::unexpected(std::move(error));
    }
    // A new configuration leaves every setting unchanged until it is set, so the modem lines
    // keep their state.
    sp_port_config* config = nullptr;
    r = sp_new_config(&config);
    if (r >= 0) {
        sp_set_config_baudrate(config, static_cast<int>(kBootBaudRate));
        sp_set_config_bits(config, 8);
        sp_set_config_parity(config, SP_PARITY_NONE);
        sp_set_config_stopbits(config, 1);
        // With software flow control on, the bytes 0x11 and 0x13 would be taken as stop and start
        // signals instead of data. Ignoring CTS and DSR keeps a device that does not drive them
        // from holding up writes.
        sp_set_config_xon_xoff(config, SP_XONXOFF_DISABLED);
        sp_set_config_cts(config, SP_CTS_IGNORE);
        sp_set_config_dsr(config, SP_DSR_IGNORE);
        r = sp_set_config(port, config);
        // The configuration is only a carrier for settings, so it is freed whether or not they
        // were accepted.
        sp_free_config(config);
    }
    // Covers both a configuration that could not be created and one the port refused.
    if (r < 0) {
        auto error = failure(Kind::Open, name, "setting 115200 8N1", r);
        sp_close(port);
        sp_free_port(port);
        return std::unexpected(std::move(error));
    }
    // From here the SystemPort closes and frees the port.
    return std::make_unique<SystemPort>(name, port);
}
#endif

}  // namespace system_ports

}  // namespace korvane::serial
