#pragma once
// A serial::Port joined straight to a simulated chip in the same process: what is written is
// fed to the chip at once, and its answers are what is read. It counts the bytes written, for
// the wire benchmark.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "korvane/hw/serial.hpp"
#include "korvane/sim/rom_chip.hpp"

namespace korvane::sim {

class ChipLink final : public serial::Port {
  public:
    explicit ChipLink(std::shared_ptr<RomChip> chip, std::string name = "/dev/ttyACM0")
        : chip_(std::move(chip)), name_(std::move(name)) {}

    const std::string& name() const override { return name_; }

    std::expected<void, serial::SerialError> write(std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds) override {
        if (auto gone = check(); !gone) return gone;
        written_ += bytes.size();
        auto answer = chip_->receive(bytes);
        pending_.insert(pending_.end(), answer.begin(), answer.end());
        return {};
    }

    std::expected<std::size_t, serial::SerialError> read(std::span<std::uint8_t> buffer,
                                                         std::chrono::milliseconds limit) override {
        if (auto gone = check(); !gone) return std::unexpected(gone.error());
        auto output = chip_->take_output();
        pending_.insert(pending_.end(), output.begin(), output.end());
        // Answers come only from writes: when there is none, none will come within the limit.
        if (pending_.empty()) {
            std::this_thread::sleep_for(limit);
            return 0;
        }
        std::size_t n = std::min(buffer.size(), pending_.size());
        std::copy_n(pending_.begin(), n, buffer.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    std::expected<void, serial::SerialError> set_dtr(bool asserted) override {
        dtr_ = asserted;
        chip_->set_lines(dtr_, rts_);
        return check();
    }
    std::expected<void, serial::SerialError> set_rts(bool asserted) override {
        rts_ = asserted;
        chip_->set_lines(dtr_, rts_);
        return check();
    }
    std::expected<void, serial::SerialError> discard_input() override {
        pending_.clear();
        chip_->take_output();
        return check();
    }

    std::size_t bytes_written() const { return written_; }
    void reset_count() { written_ = 0; }

  private:
    std::expected<void, serial::SerialError> check() const {
        if (chip_->state() == RomChip::State::Gone) {
            return std::unexpected(
                serial::SerialError{serial::SerialError::Kind::Gone, name_ + " is gone"});
        }
        return {};
    }

    std::shared_ptr<RomChip> chip_;
    std::string name_;
    std::deque<std::uint8_t> pending_;
    std::size_t written_ = 0;
    bool dtr_ = false;
    bool rts_ = false;
};

}  // namespace korvane::sim
