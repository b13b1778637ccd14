// korvane-sim: a simulated hardware bus with simulated Korvanes on it.
//
//     korvane-sim --socket PATH [--board NAME]... [--no-control] [--tcp FILE]
//
// It listens on the Unix-domain socket PATH for applications (KORVANE_SIM_BUS=PATH), reads
// control commands from stdin (one JSON object a line) and answers each on stdout. Once it
// listens it writes {"event":"ready","socket":PATH}. It ends on the command {"cmd":"stop"}, when
// stdin closes, or on SIGINT or SIGTERM. Each --board adds a Korvane with every default, plugged
// in; with --no-control stdin is not read (for a demonstration in the background).
//
// With --tcp FILE it also listens on two loopback TCP ports, for a controller and applications
// that have no Unix-domain sockets and cannot hand it pipes (Windows programs under wine): it
// writes {"bus":PORT,"control":PORT} to FILE, applications connect to the bus port as to PATH,
// and the first connection to the control port takes the place of stdin and stdout (the ready
// line is written there); the simulator ends when that connection closes.

#include <fmt/format.h>
#include <unistd.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <optional>

#include "simulator.hpp"

namespace {

using korvane::sim::Simulator;
using stream = asio::local::stream_protocol;
using tcp = asio::ip::tcp;

// One application's connection to the bus socket.
template <typename Socket>
class Connection final : public korvane::sim::Peer,
                         public std::enable_shared_from_this<Connection<Socket>> {
  public:
    Connection(Socket socket, Simulator& sim) : socket_(std::move(socket)), sim_(sim) {}

    void start() {
        sim_.connected(this->shared_from_this());
        read();
    }

    void send(std::string line) override {
        if (closed_) return;
        out_.push_back(std::move(line));
        if (out_.size() == 1) write();
    }

  private:
    void read() {
        asio::async_read_until(
            socket_, in_, '\n', [self = this->shared_from_this()](std::error_code ec, std::size_t n) {
                if (ec) {
                    self->close();
                    return;
                }
                std::string line(
                    asio::buffers_begin(self->in_.data()),
                    asio::buffers_begin(self->in_.data()) + static_cast<std::ptrdiff_t>(n - 1));
                self->in_.consume(n);
                self->sim_.handle(self, line);
                self->read();
            });
    }

    void write() {
        asio::async_write(socket_, asio::buffer(out_.front()),
                          [self = this->shared_from_this()](std::error_code ec, std::size_t) {
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->out_.pop_front();
                              if (!self->out_.empty()) self->write();
                          });
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        out_.clear();
        std::error_code ignored;
        socket_.close(ignored);
        sim_.disconnected(*this);
    }

    Socket socket_;
    Simulator& sim_;
    asio::streambuf in_;
    std::deque<std::string> out_;
    bool closed_ = false;
};

template <typename Acceptor>
void accept(Acceptor& acceptor, Simulator& sim) {
    acceptor.async_accept([&acceptor, &sim](std::error_code ec, typename Acceptor::protocol_type::socket socket) {
        if (ec) return;
        std::make_shared<Connection<typename Acceptor::protocol_type::socket>>(std::move(socket), sim)->start();
        accept(acceptor, sim);
    });
}

// Where control answers go: stdout, or the control connection.
std::optional<tcp::socket> control_peer;

void write_line(const std::string& line) {
    std::string out = line + "\n";
    if (control_peer) {
        std::error_code ignored;
        asio::write(*control_peer, asio::buffer(out), ignored);
        return;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

template <typename Stream>
void read_control(Stream& in, asio::streambuf& buffer, Simulator& sim, asio::io_context& io) {
    asio::async_read_until(in, buffer, '\n', [&](std::error_code ec, std::size_t n) {
        if (ec) {
            io.stop();
            return;
        }
        std::string line(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n - 1));
        buffer.consume(n);
        if (!line.empty()) write_line(sim.control(line));
        if (sim.stop_requested()) {
            io.stop();
            return;
        }
        read_control(in, buffer, sim, io);
    });
}

// A loopback TCP listener on a port of the system's choice.
std::optional<tcp::acceptor> loopback_listener(asio::io_context& io, std::error_code& ec) {
    tcp::acceptor acceptor(io);
    tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return acceptor;
}

// Writes the whole file at once: whoever waits for it never reads half of it.
bool write_ports_file(const std::string& path, std::uint16_t bus, std::uint16_t control) {
    korvane::simbus::JsonWriter w;
    w.begin_object().member("bus", bus).member("control", control).end_object();
    std::string text = w.take() + "\n";
    std::string partial = path + ".partial";
    std::FILE* f = std::fopen(partial.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(partial.c_str(), path.c_str()) == 0;
}

constexpr const char* kUsage =
    "usage: korvane-sim --socket PATH [--board NAME]... [--no-control] [--tcp FILE]\n";

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    std::vector<std::string> boards;
    bool no_control = false;
    std::string ports_file;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            path = argv[++i];
        } else if (arg == "--no-control") {
            no_control = true;
        } else if (arg == "--tcp" && i + 1 < argc) {
            ports_file = argv[++i];
        } else if (arg == "--board" && i + 1 < argc) {
            boards.emplace_back(argv[++i]);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (path.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context io;
    Simulator sim(io);
    for (auto& name : boards) sim.add_default(name);

    ::unlink(path.c_str());
    stream::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(stream(), ec);
    if (!ec) acceptor.bind(stream::endpoint(path), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "korvane-sim: cannot listen on %s: %s\n", path.c_str(),
                     ec.message().c_str());
        return 1;
    }
    accept(acceptor, sim);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](std::error_code, int) { io.stop(); });

    korvane::simbus::JsonWriter ready;
    ready.begin_object().member("event", "ready").member("socket", path).end_object();

    asio::posix::stream_descriptor in(io);
    asio::streambuf control;
    std::optional<tcp::acceptor> tcp_bus;
    std::optional<tcp::acceptor> tcp_control;
    if (!ports_file.empty()) {
        tcp_bus = loopback_listener(io, ec);
        if (tcp_bus) tcp_control = loopback_listener(io, ec);
        if (!tcp_control ||
            !write_ports_file(ports_file, tcp_bus->local_endpoint().port(),
                              tcp_control->local_endpoint().port())) {
            std::fprintf(stderr, "korvane-sim: cannot listen on loopback TCP ports for %s: %s\n",
                         ports_file.c_str(), ec ? ec.message().c_str() : "cannot write the file");
            ::unlink(path.c_str());
            return 1;
        }
        accept(*tcp_bus, sim);
        tcp_control->async_accept([&](std::error_code accepted, tcp::socket peer) {
            if (accepted) {
                io.stop();
                return;
            }
            tcp_control->close();
            control_peer.emplace(std::move(peer));
            control_peer->set_option(tcp::no_delay(true));
            write_line(ready.text());
            read_control(*control_peer, control, sim, io);
        });
    } else {
        if (!no_control) {
            in.assign(::dup(STDIN_FILENO));
            read_control(in, control, sim, io);
        }
        write_line(ready.text());
    }

    io.run();
    control_peer.reset();
    ::unlink(path.c_str());
    if (!ports_file.empty()) ::unlink(ports_file.c_str());
    return 0;
}
