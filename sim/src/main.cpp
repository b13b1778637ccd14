// korvane-sim: a simulated hardware bus with simulated Korvanes on it.
//
//     korvane-sim --socket PATH [--board NAME]... [--no-control]
//
// It listens on the Unix-domain socket PATH for applications (KORVANE_SIM_BUS=PATH), reads
// control commands from stdin (one JSON object a line) and answers each on stdout. Once it
// listens it writes {"event":"ready","socket":PATH}. It ends on the command {"cmd":"stop"}, when
// stdin closes, or on SIGINT or SIGTERM. Each --board adds a Korvane with every default, plugged
// in; with --no-control stdin is not read (for a demonstration in the background).

#include <fmt/format.h>
#include <unistd.h>
#include <asio/io_context.hpp>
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

#include "simulator.hpp"

namespace {

using korvane::sim::Simulator;
using stream = asio::local::stream_protocol;

// One application's connection to the bus socket.
class Connection final : public korvane::sim::Peer,
                         public std::enable_shared_from_this<Connection> {
  public:
    Connection(stream::socket socket, Simulator& sim) : socket_(std::move(socket)), sim_(sim) {}

    void start() {
        sim_.connected(shared_from_this());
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
            socket_, in_, '\n', [self = shared_from_this()](std::error_code ec, std::size_t n) {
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
                          [self = shared_from_this()](std::error_code ec, std::size_t) {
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

    stream::socket socket_;
    Simulator& sim_;
    asio::streambuf in_;
    std::deque<std::string> out_;
    bool closed_ = false;
};

void accept(stream::acceptor& acceptor, Simulator& sim) {
    acceptor.async_accept([&acceptor, &sim](std::error_code ec, stream::socket socket) {
        if (ec) return;
        std::make_shared<Connection>(std::move(socket), sim)->start();
        accept(acceptor, sim);
    });
}

void write_line(const std::string& line) {
    std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void read_control(asio::posix::stream_descriptor& in, asio::streambuf& buffer, Simulator& sim,
                  asio::io_context& io) {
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

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    std::vector<std::string> boards;
    bool no_control = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            path = argv[++i];
        } else if (arg == "--no-control") {
            no_control = true;
        } else if (arg == "--board" && i + 1 < argc) {
            boards.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: korvane-sim --socket PATH [--board NAME]... [--no-control]\n");
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: korvane-sim --socket PATH [--board NAME]... [--no-control]\n");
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

    asio::posix::stream_descriptor in(io);
    asio::streambuf control;
    if (!no_control) {
        in.assign(::dup(STDIN_FILENO));
        read_control(in, control, sim, io);
    }

    korvane::simbus::JsonWriter ready;
    ready.begin_object().member("event", "ready").member("socket", path).end_object();
    write_line(ready.text());

    io.run();
    ::unlink(path.c_str());
    return 0;
}
