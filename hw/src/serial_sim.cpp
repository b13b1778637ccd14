// Serial ports of the simulated hardware bus: listed by the bus, their data carried by a
// pseudo-terminal, their modem lines sent to the bus as `serial.lines` requests. A Windows
// program (under wine, on the simulator's host) opens the pseudo-terminal through the Win32
// serial calls.

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "korvane/hw/serial.hpp"
#include "korvane/hw/simbus.hpp"

#ifdef _WIN32
#include "serial_windows.hpp"
#else
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace korvane::serial {

namespace {

using Kind = SerialError::Kind;
using Clock = std::chrono::steady_clock;

#ifndef _WIN32

std::string system_text(int code) {
    return std::strerror(code);
}

// A pseudo-terminal's far end closing shows as a hang-up, or as EIO on the next call.
bool hung_up(int code) {
    return code == EIO || code == ENXIO || code == ENODEV;
}

// Turns the time left into a poll() timeout. Rounding up makes 0.4 ms wait 1 ms rather than spin
// with a timeout of 0, and a passed deadline gives 0, never the negative value that means an
// endless wait. Waits are capped at a minute: with 90 s left the first poll lasts at most 60 s,
// and the caller's loop then asks again.
int poll_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Carries data over a descriptor it owns and sends modem-line changes through the LineSetter. The
// descriptor must be non-blocking, because read() and write() keep their time limits by waiting in
// poll() and not in the transfer calls.
class PseudoTerminalPort final : public Port {
  public:
    PseudoTerminalPort(std::string name, int fd, LineSetter lines)
        : name_(std::move(name)), fd_(fd), lines_(std::move(lines)) {}
    ~PseudoTerminalPort() override { ::close(fd_); }
    PseudoTerminalPort(const PseudoTerminalPort&) = delete;
    PseudoTerminalPort& operator=(const PseudoTerminalPort&) = delete;

    const std::string& name() const override { return name_; }

    // Tries to write first and waits only when the terminal takes nothing, so even a limit of zero
    // sends what fits. On TimedOut or another failure, part of the data may already have been
    // sent.
    std::expected<void, SerialError> write(std::span<const std::uint8_t> bytes,
                                           std::chrono::milliseconds limit) override {
        // Fixed once for the whole call, so progress on part of the data does not extend the
        // limit.
        auto deadline = Clock::now() + limit;
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN means the terminal's buffer is full, which is the case the poll below waits
            // out; other errors end the call.
            if (n < 0 && errno != EAGAIN) return std::unexpected(failure("write", errno));
            // The last field starts at 0 so that the revents tests below see no events when poll()
            // is interrupted.
            pollfd p{fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, poll_ms(deadline));
            if (ready < 0 && errno != EINTR) return std::unexpected(failure("write", errno));
            if ((p.revents & (POLLHUP | POLLERR)) != 0) return std::unexpected(gone());
            // A poll can end with nothing ready before the deadline because of the one-minute cap,
            // so the clock decides whether time is really up.
            if (ready == 0 && Clock::now() >= deadline) {
                return std::unexpected(SerialError{
                    Kind::TimedOut, fmt::format("{}: only {} of {} bytes were written within {} ms",
                                                name_, done, bytes.size(), limit.count())});
            }
        }
        return {};
    }

    // Returns the first bytes to arrive, up to the buffer's size, or 0 when the limit passes
    // without any. A limit of zero or less still makes one read and one poll that does not wait.
    std::expected<std::size_t, SerialError> read(std::span<std::uint8_t> buffer,
                                                 std::chrono::milliseconds limit) override {
        if (buffer.empty()) return 0;
        auto deadline = Clock::now() + limit;
        for (;;) {
            // A terminal in raw mode without a minimum count reads 0 when nothing is there.
            ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return std::unexpected(failure("read", errno));
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, poll_ms(deadline));
            if (ready < 0 && errno != EINTR) return std::unexpected(failure("read", errno));
            if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                // Whatever arrived before the hang-up is still handed over.
                n = ::read(fd_, buffer.data(), buffer.size());
                if (n > 0) return static_cast<std::size_t>(n);
                return std::unexpected(gone());
            }
            // Input that arrived during the poll is read on the next pass even if the deadline has
            // just gone by.
            if ((p.revents & POLLIN) != 0) continue;
            if (Clock::now() >= deadline) return 0;
        }
    }

    // The bus request carries both lines, so the remembered state of RTS goes along with the new
    // DTR. The value is stored before the request, so a later set_rts() sends it again whatever
    // this request returned.
    std::expected<void, SerialError> set_dtr(bool asserted) override {
        dtr_ = asserted;
        return lines_(dtr_, rts_);
    }

    std::expected<void, SerialError> set_rts(bool asserted) override {
        rts_ = asserted;
        return lines_(dtr_, rts_);
    }

    // Drops only input that was received and not yet read; written data is untouched.
    std::expected<void, SerialError> discard_input() override {
        if (::tcflush(fd_, TCIFLUSH) != 0) return std::unexpected(failure("discard input", errno));
        return {};
    }

  private:
    SerialError gone() const { return SerialError{Kind::Gone, fmt::format("{} is gone", name_)}; }
    // Takes the error code as a value, because errno may change while the message is built. The
    // hang-up codes become Gone, so an ended terminal looks the same whether poll() or a transfer
    // call noticed it first.
    SerialError failure(std::string_view doing, int code) const {
        if (hung_up(code)) return gone();
        return SerialError{Kind::Io, fmt::format("{}: {}: {}", name_, doing, system_text(code))};
    }

    std::string name_;
    int fd_;
    // Called on each line change, with DTR first and RTS second.
    LineSetter lines_;
    // A pseudo-terminal has no modem lines: the state the bus last heard of. Both start
    // released.
    bool dtr_ = false;
    bool rts_ = false;
};

#endif

// A missing member and one that is not a string both give no value; the caller decides whether
// that is an error. The text is copied, so it outlives the bus answer.
std::optional<std::string> text_member(const json::Value& port, std::string_view key) {
    const json::Value* v = port.find(key);
    if (v == nullptr) return std::nullopt;
    auto text = v->as_string();
    if (!text) return std::nullopt;
    return std::string(*text);
}

// A number above 0xFFFF counts as absent, since the cast would otherwise cut it down to a
// different id: 65537 would become 1.
std::optional<std::uint16_t> id_member(const json::Value& port, std::string_view key) {
    const json::Value* v = port.find(key);
    if (v == nullptr) return std::nullopt;
    auto n = v->as_u64();
    if (!n || *n > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

// Pairs what callers may see with the terminal's path, which list_ports() drops and open_port()
// needs.
struct BusPort {
    PortInfo info;
    std::string path;
};

// Asks the bus for its current ports. One entry without a name or path fails the whole listing,
// while bad optional members are simply left out.
std::expected<std::vector<BusPort>, SerialError> bus_ports(simbus::Client& bus) {
    simbus::Answer answer = bus.call_blocking("serial.list", simbus::Params{});
    if (!answer) return std::unexpected(SerialError{Kind::List, answer.error().text()});
    const json::Value* ports = answer->find("ports");
    // Checked before the loop because elements() is meant for an array.
    if (ports == nullptr || ports->type() != json::Type::Array) {
        return std::unexpected(
            SerialError{Kind::List, "simulated bus: the serial.list answer has no ports"});
    }
    std::vector<BusPort> out;
    for (const json::Value& port : ports->elements()) {
        auto name = text_member(port, "name");
        auto path = text_member(port, "path");
        if (!name || !path) {
            return std::unexpected(SerialError{
                Kind::List, "simulated bus: a listed serial port lacks its name or path"});
        }
        BusPort p;
        p.info.name = std::move(*name);
        p.path = std::move(*path);
        p.info.vendor = id_member(port, "vendor");
        p.info.product = id_member(port, "product");
        // The ids are set first because is_usb() judges the entry by what it holds so far. When it
        // says no, both are cleared, so that a port is not listed with half of a USB identity.
        if (p.info.is_usb()) {
            p.info.serial_number = text_member(port, "serial");
            p.info.manufacturer = text_member(port, "manufacturer");
            p.info.product_name = text_member(port, "product_name");
        } else {
            p.info.vendor.reset();
            p.info.product.reset();
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

// The name serves only as a label for messages and for the port's name(); the path decides what is
// opened. It lies outside the unnamed namespace, so code elsewhere can open a terminal without a
// BusBackend.
std::expected<std::unique_ptr<Port>, SerialError> open_pseudo_terminal(std::string name,
                                                                       const std::string& path,
                                                                       LineSetter lines) {
#ifdef _WIN32
    // Gives a Windows path for the host's file, or no value when the system has no such mapping.
    auto device = detail::host_device_path(path);
    if (!device) {
        return std::unexpected(SerialError{
            Kind::Open, fmt::format("{}: {} is a host's terminal, which only a program under wine "
                                    "can open",
                                    name, path)});
    }
    return detail::open_device(std::move(name), *device, std::move(lines));
#else
    // O_NONBLOCK is what the port's poll loops rely on. O_NOCTTY keeps the terminal from becoming
    // the process's controlling terminal, and O_CLOEXEC keeps programs it starts from holding the
    // descriptor open.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(SerialError{
            Kind::Open, fmt::format("{}: opening {}: {}", name, path, system_text(errno))});
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        // Saved before close(), which may overwrite errno.
        int code = errno;
        ::close(fd);
        return std::unexpected(SerialError{Kind::Open, fmt::format("{}: {} is not a terminal: {}",
                                                                   name, path, system_text(code))});
    }
    ::cfmakeraw(&t);
    // Raw mode alone does not settle all of these: one stop bit, no parity, and no hardware or
    // software flow control, so that data bytes pass unchanged.
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | PARENB);
    // CLOCAL ignores the carrier line, which a pseudo-terminal lacks, and CREAD turns the receiver
    // on.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With no minimum count and no timer, a read returns at once and leaves the waiting to poll().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        int code = errno;
        ::close(fd);
        return std::unexpected(SerialError{
            Kind::Open,
            fmt::format("{}: setting 115200 8N1 on {}: {}", name, path, system_text(code))});
    }
    // The port takes over the descriptor here and closes it; the failure paths above close it
    // themselves.
    return std::make_unique<PseudoTerminalPort>(std::move(name), fd, std::move(lines));
#endif
}

namespace {

// Keeps no list of ports: each listing and each opening asks the bus again, so ports added or
// removed in between are noticed.
class BusBackend final : public Backend {
  public:
    explicit BusBackend(std::shared_ptr<simbus::Client> bus) : bus_(std::move(bus)) {}

    std::string_view name() const override { return "simulated bus"; }

    std::expected<std::vector<PortInfo>, SerialError> list_ports() override {
        auto ports = bus_ports(*bus_);
        if (!ports) return std::unexpected(std::move(ports.error()));
        std::vector<PortInfo> out;
        out.reserve(ports->size());
        for (auto& p : *ports) out.push_back(std::move(p.info));
        return out;
    }

    // Looks the name up in a fresh listing to find its terminal, then opens that.
    std::expected<std::unique_ptr<Port>, SerialError> open_port(const std::string& name) override {
        auto ports = bus_ports(*bus_);
        // The caller asked to open a port, so a failed listing is reported under Kind::Open with
        // its message kept.
        if (!ports) return std::unexpected(SerialError{Kind::Open, ports.error().message});
        for (const auto& p : *ports) {
            // The match is exact, including case, and the first entry wins if a name is listed
            // twice.
            if (p.info.name != name) continue;
            // The client and the name are captured by value: the port keeps this function and may
            // outlive both the backend and the caller's string.
            LineSetter lines = [bus = bus_, name](bool dtr,
                                                  bool rts) -> std::expected<void, SerialError> {
                simbus::Params params;
                params.set("name", name).set("dtr", dtr).set("rts", rts);
                simbus::Answer answer = bus->call_blocking("serial.lines", params);
                // The port is already open when this runs, so a refused line change is an Io error
                // and not an Open one.
                if (!answer) return std::unexpected(SerialError{Kind::Io, answer.error().text()});
                return {};
            };
            return open_pseudo_terminal(name, p.path, std::move(lines));
        }
        return std::unexpected(SerialError{Kind::Open, fmt::format("{}: no such port", name)});
    }

  private:
    // Shared with the line setters of opened ports, so the client lives until the last of them is
    // gone.
    std::shared_ptr<simbus::Client> bus_;
};

}  // namespace

// The client must not be null, because listing and opening use it without a check.
std::shared_ptr<Backend> make_sim_backend(std::shared_ptr<simbus::Client> client) {
    return std::make_shared<BusBackend>(std::move(client));
}

}  // namespace korvane::serial
