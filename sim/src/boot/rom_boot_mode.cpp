// The simulator's ROM boot mode: a board restarted into boot mode shows up as the chip's
// USB serial/JTAG port (vendor 0x303A, product 0x1001, its MAC as serial number), served by a
// simulated ESP32-S3 ROM bootloader on a pseudo-terminal (sim/rom). When the modem lines reset
// the chip into its firmware, the port goes and the board comes back on USB with the digest of
// whatever bootloader now sits at flash offset 0 (or stays away when none would start).
//
// Control commands, for tests:
//   {"cmd":"boot.faults","board":B, ...}   faults for B's next stay in boot mode: refuse_command,
//       refuse_block, refuse_error, wrong_md5, silent, silent_from, vanish_at (the chip's, see
//       rom_chip.hpp), vanish_after_lists (the port is gone from the listing after that many
//       serial.list answers showed it), no_return (the board never comes back on USB),
//       keep_digest (it comes back reporting the bootloader digest it had before)
//   {"cmd":"boot.state","board":B}   its latest stay: "port", "path", "in_boot_mode", "chip",
//       "lines" ([{"dtr","rts","ms"}], ms from the first change), "violations", "md5_answers"
//   {"cmd":"boot.flash","board":B,"offset":N,"size":N}   "data": the chip's flash, in hex

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <map>
#include <memory>

#include "boot_mode.hpp"
#include "korvane/core/bytes.hpp"
#include "korvane/sim/rom_chip.hpp"
#include "korvane/sim/rom_serial_port.hpp"

namespace korvane::sim {

namespace {

struct BoardFaults {
    RomFaults chip;
    std::optional<std::uint64_t> vanish_after_lists;
    bool no_return = false;
    bool keep_digest = false;
};

// One stay of one board in boot mode.
struct Stay {
    Board* board = nullptr;  // null once the board has left boot mode
    std::uint64_t id = 0;
    std::string port_name;
    std::string serial;
    std::shared_ptr<RomChip> chip;
    std::unique_ptr<RomSerialPort> port;
    std::optional<std::uint64_t> lists_left;
    bool no_return = false;
    bool keep_digest = false;
    bool gone = false;  // no longer listed: vanished, or booted into its firmware
};

const char* state_name(RomChip::State s) {
    switch (s) {
        case RomChip::State::Reset:
            return "reset";
        case RomChip::State::Rom:
            return "rom";
        case RomChip::State::Stub:
            return "stub";
        case RomChip::State::Firmware:
            return "firmware";
        case RomChip::State::Gone:
            return "gone";
        case RomChip::State::Crashed:
            return "crashed";
    }
    return "?";
}

std::string usb_serial(const Mac& mac) {
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3],
                       mac[4], mac[5]);
}

class RomBootMode final : public BootMode {
  public:
    explicit RomBootMode(BootModeHost& host) : host_(host) {}

    void enter(Board& board) override {
        auto stay = std::make_shared<Stay>();
        stay->board = &board;
        stay->id = ++last_stay_;
        stay->port_name = fmt::format("/dev/ttyACM{}", next_port_++);
        stay->serial = usb_serial(board.mac);
        BoardFaults faults = faults_[board.name];
        stay->chip = std::make_shared<RomChip>(faults.chip);
        stay->lists_left = faults.vanish_after_lists;
        stay->no_return = faults.no_return;
        stay->keep_digest = faults.keep_digest;
        std::weak_ptr<Stay> weak = stay;
        std::string name = board.name;
        stay->chip->on_firmware_boot(
            [this, weak] { asio::post(host_.io(), [this, weak] { booted(weak); }); });
        stay->chip->on_vanish([this, weak] {
            asio::post(host_.io(), [this, weak] {
                if (auto s = weak.lock(); s && s->board) {
                    s->gone = true;
                    host_.note(*s->board, "boot-port", "vanished");
                }
            });
        });
        auto port = RomSerialPort::start(stay->chip);
        if (!port) {
            host_.note(board, "boot-port", "no pseudo-terminal: " + port.error());
            stay->gone = true;
        } else {
            stay->port = std::move(*port);
            host_.note(board, "boot-port", stay->port_name + " " + stay->port->path());
        }
        stays_[name] = stay;
    }

    void leave(Board& board) override {
        auto it = stays_.find(board.name);
        if (it == stays_.end()) return;
        Stay& s = *it->second;
        s.board = nullptr;
        s.gone = true;
        s.port.reset();  // the pseudo-terminal goes with the port
    }

    void list_ports(simbus::JsonWriter& ports) override {
        for (auto& [name, stay] : stays_) {
            Stay& s = *stay;
            if (s.gone || !s.board || !s.port) continue;
            if (s.lists_left) {
                if (*s.lists_left == 0) {
                    s.gone = true;
                    s.port->close();
                    host_.note(*s.board, "boot-port", "vanished");
                    continue;
                }
                --*s.lists_left;
            }
            ports.begin_object()
                .member("name", s.port_name)
                .member("path", s.port->path())
                .member("vendor", 0x303A)
                .member("product", 0x1001)
                .member("serial", s.serial)
                .member("manufacturer", "Chip maker")
                .member("product_name", "USB JTAG/serial debug unit")
                .end_object();
        }
    }

    std::optional<std::string> set_lines(std::string_view name, bool dtr, bool rts) override {
        for (auto& [board, stay] : stays_) {
            if (stay->port_name != name || stay->gone || !stay->board) continue;
            stay->chip->set_lines(dtr, rts);
            return std::nullopt;
        }
        return std::string("no such port");
    }

    std::optional<std::string> control(std::string_view cmd, const json::Value& command,
                                       simbus::JsonWriter& reply) override {
        const json::Value* board = command.find("board");
        if (!board || !board->as_string()) return std::string("a boot command needs a board");
        std::string name(*board->as_string());
        if (cmd == "boot.faults") return set_faults(name, command);
        auto it = stays_.find(name);
        if (it == stays_.end()) return fmt::format("{} has not been in boot mode", name);
        const Stay& s = *it->second;
        if (cmd == "boot.state") {
            write_state(s, reply);
            return std::nullopt;
        }
        if (cmd == "boot.flash") {
            const json::Value* offset = command.find("offset");
            const json::Value* size = command.find("size");
            if (!offset || !offset->as_u64() || !size || !size->as_u64()) {
                return std::string("boot.flash needs an offset and a size");
            }
            auto bytes = s.chip->flash(static_cast<std::uint32_t>(*offset->as_u64()),
                                       static_cast<std::size_t>(*size->as_u64()));
            reply.member("data", bytes::hex(bytes));
            return std::nullopt;
        }
        return fmt::format("unknown command {}", cmd);
    }

  private:
    std::optional<std::string> set_faults(const std::string& name, const json::Value& c) {
        BoardFaults f;
        auto byte = [&](std::string_view key) -> std::optional<std::uint8_t> {
            const json::Value* v = c.find(key);
            if (!v || !v->as_u64() || *v->as_u64() > 0xFF) return std::nullopt;
            return static_cast<std::uint8_t>(*v->as_u64());
        };
        auto flag = [&](std::string_view key) {
            const json::Value* v = c.find(key);
            return v && v->as_bool() && *v->as_bool();
        };
        f.chip.refuse_command = byte("refuse_command");
        if (const json::Value* v = c.find("refuse_block"); v && v->as_u64()) {
            f.chip.refuse_block = static_cast<std::uint32_t>(*v->as_u64());
        }
        if (auto e = byte("refuse_error")) f.chip.refuse_error = *e;
        f.chip.wrong_md5 = flag("wrong_md5");
        f.chip.silent = flag("silent");
        f.chip.silent_from = byte("silent_from");
        f.chip.vanish_at = byte("vanish_at");
        if (const json::Value* v = c.find("vanish_after_lists"); v && v->as_u64()) {
            f.vanish_after_lists = *v->as_u64();
        }
        f.no_return = flag("no_return");
        f.keep_digest = flag("keep_digest");
        faults_[name] = f;
        return std::nullopt;
    }

    void write_state(const Stay& s, simbus::JsonWriter& w) const {
        w.member("port", s.port_name)
            .member("path", s.port ? s.port->path() : std::string())
            .member("in_boot_mode", s.board != nullptr && !s.gone)
            .member("chip", state_name(s.chip->state()));
        w.key("lines").begin_array();
        auto lines = s.chip->line_changes();
        for (const auto& l : lines) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(l.at - lines[0].at);
            w.begin_object()
                .member("dtr", l.dtr)
                .member("rts", l.rts)
                .member("ms", static_cast<std::uint64_t>(ms.count()))
                .end_object();
        }
        w.end_array();
        w.key("violations").begin_array();
        for (const auto& v : s.chip->violations()) w.value(v);
        w.end_array();
        w.member("md5_answers", static_cast<std::uint64_t>(s.chip->answered(0x13)));
    }

    // The chip started from its flash: the port goes; the board comes back running its
    // firmware, reporting the bootloader it booted through, unless nothing bootable is there.
    void booted(const std::weak_ptr<Stay>& weak) {
        auto s = weak.lock();
        if (!s || !s->board) return;
        s->gone = true;
        if (s->port) s->port->close();
        Board& board = *s->board;
        auto digest = s->chip->boot_digest();
        if (!digest) {
            host_.note(board, "boot", "no bootloader at flash offset 0 that starts");
            return;
        }
        if (!s->keep_digest) board.boot_digest = *digest;
        if (s->no_return) {
            host_.note(board, "boot", "started, and stays off USB");
            return;
        }
        host_.note(board, "boot", "started from flash");
        auto timer = std::make_shared<asio::steady_timer>(
            host_.io(), std::chrono::milliseconds(board.reboot_ms));
        timer->async_wait([this, timer, weak](std::error_code ec) {
            auto stay = weak.lock();
            if (ec || !stay || !stay->board) return;
            host_.start_firmware(*stay->board);
        });
    }

    BootModeHost& host_;
    std::map<std::string, std::shared_ptr<Stay>> stays_;  // the latest stay of each board
    std::map<std::string, BoardFaults> faults_;
    std::uint64_t last_stay_ = 0;
    std::uint64_t next_port_ = 0;
};

}  // namespace

std::unique_ptr<BootMode> make_boot_mode(BootModeHost& host) {
    return std::make_unique<RomBootMode>(host);
}

}  // namespace korvane::sim
