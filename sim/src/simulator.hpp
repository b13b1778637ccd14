#pragma once
// The simulated bus: boards plugged in and out, the applications connected to the bus socket,
// their device handles, claimed interfaces and pending transfers, the events they are sent, and
// the control commands of the tests. Everything runs on one thread (the io_context's).

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "boot_mode.hpp"
#include "firmware.hpp"

namespace korvane::sim {

// One application connected to the bus.
class Peer {
  public:
    virtual ~Peer() = default;
    virtual void send(std::string line) = 0;  // one message, its line end included
};

class Simulator final : public FirmwareHost, public BootModeHost {
  public:
    explicit Simulator(asio::io_context& io);
    ~Simulator() override;

    // The bus side.
    void connected(const std::shared_ptr<Peer>& peer);
    void disconnected(const Peer& peer);
    void handle(const std::shared_ptr<Peer>& peer, std::string_view line);

    // The control side (control.cpp): one command line in, one reply line out (no line end).
    std::string control(std::string_view line);
    bool stop_requested() const { return stop_requested_; }

    // Adds a Korvane with every default, plugged in (for demonstrations).
    void add_default(std::string name);

    // FirmwareHost
    void send_in(Board& board, Bytes message) override;
    void unplug(Board& board) override;
    void restart(Board& board, bool into_boot) override;
    void after(Board& board, std::uint32_t ms, std::function<void()> fn) override;
    void note(Board& board, std::string what, std::string detail) override;

    // BootModeHost
    asio::io_context& io() override { return io_; }
    void start_firmware(Board& board) override;

  private:
    struct Message {
        Bytes bytes;
        bool stale = false;
    };
    struct Appearance {
        std::shared_ptr<Board> board;
        std::uint8_t address = 0;
        std::unique_ptr<Firmware> firmware;  // none for an inert board
        std::optional<std::uint8_t> in_endpoint;
        std::deque<Message> in_queue;
        // A paced OUT endpoint: when the link is free again, and the timer of the transfer that
        // crosses it now (none while nothing does).
        std::chrono::steady_clock::time_point link_free{};
        std::shared_ptr<asio::steady_timer> crossing;
    };
    struct Pending {
        std::weak_ptr<Peer> peer;
        std::uint64_t request = 0;
        std::uint64_t handle = 0;
        std::uint8_t endpoint = 0;
        std::size_t length = 0;  // IN
        Bytes data;              // OUT, held back by a fault or on its way over a paced link
        // OUT on a paced link: when it has crossed.
        std::optional<std::chrono::steady_clock::time_point> arrives;
    };
    struct HandleState {
        std::uint64_t device = 0;
        std::weak_ptr<Peer> owner;
        std::set<std::uint8_t> claimed;
    };
    struct Request {
        std::shared_ptr<Peer> peer;
        std::uint64_t id;
        const json::Value& message;
    };

    void plug(Board& board);
    void pump(Appearance& app);
    // The device takes an OUT transfer and it is answered.
    void take_out(Board& board, const std::weak_ptr<Peer>& peer, std::uint64_t request,
                  const Bytes& data);
    // Takes the paced OUT transfers that have crossed by now, and waits for the next one.
    void carry(std::uint64_t device);
    void broadcast(const std::string& line);
    void ok(const std::weak_ptr<Peer>& peer, std::uint64_t id, std::string_view members = {});
    void fail(const std::weak_ptr<Peer>& peer, std::uint64_t id, std::string_view error);
    std::string device_json(const Appearance& app) const;

    // The bus's operations.
    void usb_list(const Request& r);
    void usb_open(const Request& r);
    void usb_claim(const Request& r, bool claim);
    void usb_close(const Request& r);
    void usb_out(const Request& r);
    void usb_in(const Request& r);
    void usb_cancel(const Request& r);
    void serial_list(const Request& r);
    void serial_lines(const Request& r);

    // The handle and device a transfer or claim names, or the error to answer with.
    struct Target {
        HandleState* handle = nullptr;
        Appearance* app = nullptr;
    };
    std::variant<Target, std::string> target(const json::Value& message);
    std::optional<std::string> check_endpoint(const Appearance& app, const HandleState& h,
                                              std::uint8_t address, bool in) const;

    // Control commands (control.cpp).
    std::optional<std::string> apply_fields(Board& board, const json::Value& command, bool adding);
    std::optional<std::string> add_fault(Board& board, const json::Value& command);
    void write_state(const Board& board, simbus::JsonWriter& w) const;
    std::shared_ptr<Board> board_named(const json::Value& command, std::string& error);
    void remove(Board& board);
    // A board with the next default MAC and the default configuration, not yet added.
    std::shared_ptr<Board> new_board(std::string name);
    void later(std::uint32_t ms, std::function<void()> fn);

    asio::io_context& io_;
    std::unique_ptr<BootMode> boot_mode_;
    std::vector<std::weak_ptr<Peer>> peers_;
    std::map<std::string, std::shared_ptr<Board>> boards_;
    std::map<std::uint64_t, Appearance> apps_;  // by device id, in plug order
    std::vector<Appearance> leaving_;           // unplugged from inside their own firmware
    std::map<std::uint64_t, std::deque<Pending>> pending_;  // by device id
    std::map<std::uint64_t, HandleState> handles_;
    std::uint64_t last_device_ = 0;
    std::uint64_t last_handle_ = 0;
    std::uint64_t last_board_ = 0;
    std::uint8_t last_address_ = 1;
    std::uint64_t seq_ = 0;
    bool stop_requested_ = false;
};

}  // namespace korvane::sim
