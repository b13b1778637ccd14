#pragma once
// The pseudo-terminal that carries a simulated chip's serial data: the application opens its
// `path()`; a thread of the simulator passes the bytes to the chip and its answers back.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "korvane/sim/rom_chip.hpp"

namespace korvane::sim {

class RomSerialPort {
  public:
    // Makes the pseudo-terminal (in raw mode) and starts passing bytes.
    static std::expected<std::unique_ptr<RomSerialPort>, std::string> start(
        std::shared_ptr<RomChip> chip);
    ~RomSerialPort();
    RomSerialPort(const RomSerialPort&) = delete;
    RomSerialPort& operator=(const RomSerialPort&) = delete;

    const std::string& path() const { return path_; }
    // Closes the pseudo-terminal, as when the USB device goes away: the application's next read
    // or write on it fails. Also done by itself when the chip's port vanishes.
    void close();

  private:
    RomSerialPort(std::shared_ptr<RomChip> chip, int master, int slave, std::string path);
    void run();

    std::shared_ptr<RomChip> chip_;
    int master_;
    int slave_;  // held open, so the terminal stays up between the application's opens
    int wake_[2] = {-1, -1};
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace korvane::sim
