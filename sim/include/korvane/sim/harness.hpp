#pragma once
// Tests start the simulated bus (the korvane-sim program) as a real child process with this,
// drive it through its control protocol and stop it again.
//
//     korvane::sim::Simulator sim;                 // started, listening on sim.socket_path()
//     sim.add({.name = "a", .version = "2.5.11"});
//     auto bus = korvane::simbus::Client::create(sim.socket_path());
//     ...
//     EXPECT_EQ(sim.requests("a"), (std::vector<std::string>{"GetVersions", ...}));
//
// Every failure (the program cannot start, a command is refused, no reply within the hang
// guard) throws SimulatorError, which fails the test that met it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/core/json.hpp"
#include "korvane/core/line_buffer.hpp"

namespace korvane::sim {

struct SimulatorError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A board to add. Unset fields take the simulator's defaults: a Korvane (vendor 0x303A, product
// 0x834E, bcdDevice 0x0200) with a MAC of its own and the serial number its firmware derives
// from it, one configuration with the vendor interface and 64-byte bulk endpoints 0x01 and 0x81,
// firmware 1.4.2 speaking protocol 3, plugged in.
struct BoardConfig {
    std::string name;
    bool inert = false;  // descriptors only, no firmware behind them
    std::optional<std::string> mac;
    std::optional<std::string> serial;
    bool no_serial = false;
    std::optional<std::uint16_t> vendor;
    std::optional<std::uint16_t> product;
    std::optional<std::uint16_t> bcd_device;
    std::optional<std::uint8_t> bus;
    std::optional<std::vector<std::uint8_t>> ports;
    std::optional<std::uint16_t> max_packet;
    std::optional<std::vector<std::uint8_t>> config;  // raw configuration descriptor sets
    std::optional<std::string> version;
    std::optional<std::string> next_version;
    std::optional<std::uint16_t> protocol;
    std::optional<std::array<std::uint8_t, 32>> boot_digest;
    std::optional<std::uint8_t> window;
    std::optional<std::uint32_t> reboot_ms;
    std::optional<std::uint32_t> out_rate;  // bytes a second the OUT endpoint takes
    bool plugged = true;
};

// A fault on a board: see the control protocol in sim/README.md.
struct Fault {
    std::string kind;  // silence, status, overload, short, unplug, inner, delay, hold, ... (README)
    std::optional<std::string> request;  // a request name ("GetVersions") or key; none: all
    std::optional<int> status;
    std::optional<std::size_t> length;
    std::optional<std::uint32_t> ms;
    std::optional<std::size_t> count;
    std::optional<std::size_t> bytes;
    std::optional<int> times;
};

class Simulator {
  public:
    // Starts korvane-sim listening on a fresh socket in a private temporary folder and waits
    // until it is ready.
    Simulator();
    // Stops it and waits for it to end (killing it if it does not).
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    const std::string& socket_path() const { return socket_; }

    // Sends one command (a JSON object without "id") and returns the reply object.
    json::Value command(std::string_view json);

    // Returns the board's name.
    std::string add(const BoardConfig& board);
    void remove(std::string_view board);
    void plug(std::string_view board);
    void unplug(std::string_view board);
    void fault(std::string_view board, const Fault& fault);
    void clear_faults(std::string_view board);
    // Input waiting on the board's IN endpoint for the next reads: one message each.
    void stale(std::string_view board, const std::vector<std::vector<std::uint8_t>>& messages);
    // Sets the layout hash the board reports for a request; none removes the request's entry.
    void layout(std::string_view board, std::string_view request,
                std::optional<std::uint32_t> hash);
    // Any board fields, as the members of a JSON object ("\"version\":\"2.0.0\"").
    void set(std::string_view board, std::string_view members);

    // The board's state object, and shortcuts into it.
    json::Value state(std::string_view board);
    std::optional<std::uint64_t> device_id(std::string_view board);
    std::vector<std::string> requests(std::string_view board);
    std::vector<std::size_t> out_transfers(std::string_view board);
    std::vector<std::size_t> in_lengths(std::string_view board);
    std::string version(std::string_view board);

    // Polls the board's state until `done` holds for it (a hang guard of 10 s, then throws).
    template <typename F>
    void wait_until(std::string_view board, F done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            json::Value s = state(board);
            if (done(s)) return;
            if (std::chrono::steady_clock::now() > deadline) {
                throw SimulatorError("the simulator's board never reached the state waited for");
            }
            pause();
        }
    }

  private:
    std::string line();  // the next line from the program, within the hang guard
    json::Value expect_ok(std::string_view json);  // the reply, or throws
    static void pause();

  public:
    // The running program and the pipes or connection it is controlled through: the system's
    // part of the harness, in harness_posix.cpp and harness_windows.cpp.
    struct Process;
    struct ProcessEnd {
        void operator()(Process* process) const;
    };

  private:
    std::string socket_;
    std::unique_ptr<Process, ProcessEnd> process_;
    LineBuffer lines_;  // what the simulator wrote to the control pipe
    std::uint64_t next_id_ = 0;
};

}  // namespace korvane::sim
