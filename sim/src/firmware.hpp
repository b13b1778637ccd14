#pragma once
// The firmware side of a simulated Korvane: it cuts frames out of the OUT transfers it takes,
// answers the System requests, and applies the faults a test put on the board.
//
// Frames: a 4-byte header (version 1 in bits 0-3 of byte 0, inner bit 4, overload bit 5; the
// request id; a 16-bit little-endian payload length) and the payload. A request payload is
// [service, command, argument...]; a reply payload is [status, 0, body...].

#include <functional>
#include <span>

#include "board.hpp"

namespace korvane::sim {

// What the firmware needs of the simulator around it.
class FirmwareHost {
  public:
    virtual ~FirmwareHost() = default;
    // Queues one message on the board's IN endpoint (the host reads it with its IN transfers).
    virtual void send_in(Board& board, Bytes message) = 0;
    // Takes the board off the bus at once.
    virtual void unplug(Board& board) = 0;
    // The board restarts: it leaves the bus shortly and comes back running its firmware, or,
    // into boot mode, stays in the chip's ROM bootloader.
    virtual void restart(Board& board, bool into_boot) = 0;
    // Runs `fn` after `ms` milliseconds if the board is then still on the bus in this same
    // appearance.
    virtual void after(Board& board, std::uint32_t ms, std::function<void()> fn) = 0;
    virtual void note(Board& board, std::string what, std::string detail) = 0;
};

class Firmware {
  public:
    Firmware(Board& board, FirmwareHost& host) : board_(board), host_(host) {}

    // The bytes of one OUT transfer (none for a zero-length packet).
    void take(std::span<const std::uint8_t> transfer);

  private:
    struct Outcome {
        std::uint8_t status = 0;
        Bytes body;
        bool reply = true;
        std::function<void()> then;  // after the reply is queued
    };

    void request(std::uint8_t id, std::span<const std::uint8_t> payload);
    Outcome answer(std::uint16_t key, std::span<const std::uint8_t> arg);
    void send(std::uint8_t id, std::uint8_t flags, std::uint8_t status, const Bytes& body);

    Outcome get_versions();
    Outcome get_endpoints();
    Outcome get_boot_images();
    Outcome get_system_info();
    Outcome identify(std::span<const std::uint8_t> arg);
    Outcome set_network(std::span<const std::uint8_t> arg);
    Outcome prepare_update(std::span<const std::uint8_t> arg);
    Outcome write_block(std::span<const std::uint8_t> arg);
    Outcome finalise_update();
    Bytes network_record() const;

    Board& board_;
    FirmwareHost& host_;
    Bytes rx_;
};

}  // namespace korvane::sim
