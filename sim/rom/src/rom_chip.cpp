#include "korvane/sim/rom_chip.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "korvane/client/flasher_stub.hpp"

namespace korvane::sim {

namespace {

// The chip family's value in the ROM's magic register.
constexpr std::uint32_t kMagicAddress = 0x40001000;
constexpr std::uint32_t kEsp32S3Magic = 0x00000009;

// What the ROM prints when it starts in download mode over USB.
constexpr std::string_view kBootMessage =
    "ESP-ROM:esp32s3-20210327\r\nBuild:Mar 27 2021\r\n"
    "rst:0x15 (USB_UART_CHIP_RESET),boot:0x0 (DOWNLOAD(USB/UART0))\r\n"
    "waiting for download\r\n";

// The ROM loader's error codes.
constexpr std::uint8_t kRomInvalidMessage = 0x05;
constexpr std::uint8_t kRomFailed = 0x06;
constexpr std::uint8_t kRomBadChecksum = 0x07;
// The stub loader's.
constexpr std::uint8_t kStubBadLength = 0xC0;
constexpr std::uint8_t kStubBadChecksum = 0xC1;
constexpr std::uint8_t kStubBadBlockSize = 0xC2;
constexpr std::uint8_t kStubInvalid = 0xC3;
constexpr std::uint8_t kStubNotInFlashMode = 0xC6;
constexpr std::uint8_t kStubTooMuchData = 0xC9;
constexpr std::uint8_t kStubUnknownCommand = 0xFF;

enum Op : std::uint8_t {
    FLASH_BEGIN = 0x02,
    FLASH_DATA = 0x03,
    FLASH_END = 0x04,
    MEM_BEGIN = 0x05,
    MEM_END = 0x06,
    MEM_DATA = 0x07,
    SYNC = 0x08,
    READ_REG = 0x0A,
    SPI_SET_PARAMS = 0x0B,
    SPI_ATTACH = 0x0D,
    SPI_FLASH_MD5 = 0x13,
};

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void slip_append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> packet) {
    out.push_back(0xC0);
    for (auto b : packet) {
        if (b == 0xC0 || b == 0xDB) {
            out.push_back(0xDB);
            out.push_back(b == 0xC0 ? 0xDC : 0xDD);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0xC0);
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, N> out{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    return out;
}

}  // namespace

RomChip::RomChip(RomFaults faults, std::size_t flash_size, Wiring wiring)
    : faults_(faults), silenced_(faults.silent), wiring_(wiring), flash_(flash_size, 0xFF) {}

void RomChip::on_firmware_boot(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    on_firmware_boot_ = std::move(fn);
}

void RomChip::on_vanish(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    on_vanish_ = std::move(fn);
}

RomChip::State RomChip::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::vector<LineChange> RomChip::line_changes() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> RomChip::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

std::size_t RomChip::answered(std::uint8_t op) const {
    std::lock_guard lock(mutex_);
    auto it = answered_.find(op);
    return it == answered_.end() ? 0 : it->second;
}

std::vector<std::uint8_t> RomChip::flash(std::uint32_t offset, std::size_t size) const {
    std::lock_guard lock(mutex_);
    if (offset >= flash_.size()) return {};
    size = std::min(size, flash_.size() - offset);
    return {flash_.begin() + offset, flash_.begin() + offset + static_cast<std::ptrdiff_t>(size)};
}

void RomChip::set_flash(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (offset + bytes.size() > flash_.size()) return;
    std::ranges::copy(bytes, flash_.begin() + offset);
}

std::vector<std::uint8_t> RomChip::take_output() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out;
    out.swap(output_);
    return out;
}

void RomChip::violation(std::string text) {
    violations_.push_back(std::move(text));
}

void RomChip::set_lines(bool dtr, bool rts) {
    std::function<void()> booted;
    {
        std::lock_guard lock(mutex_);
        lines_.push_back({dtr, rts, std::chrono::steady_clock::now()});
        bool was_held = rts_ && !dtr_;
        bool held = rts && !dtr;
        dtr_ = dtr;
        rts_ = rts;
        if (state_ == State::Gone || state_ == State::Firmware) return;
        // With RTS low, DTR asks for download mode or withdraws the request.
        if (wiring_ == Wiring::UsbSerialJtag && !rts) download_asked_ = dtr;
        if (!was_held && held) {
            state_ = State::Reset;
            boot_download_ = download_asked_;
        } else if (was_held && !held) {
            if (wiring_ == Wiring::UsbSerialJtag ? boot_download_ : dtr) {
                boot_download();
            } else {
                state_ = State::Firmware;
                booted = on_firmware_boot_;
            }
        }
    }
    if (booted) booted();
}

void RomChip::boot_download() {
    state_ = State::Rom;
    silenced_ = faults_.silent;
    ram_.clear();
    mem_.reset();
    flash_session_.reset();
    attached_ = false;
    packet_.clear();
    in_packet_ = false;
    escape_ = false;
    output_.insert(output_.end(), kBootMessage.begin(), kBootMessage.end());
}

std::vector<std::uint8_t> RomChip::receive(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    bool vanished = false;
    std::function<void()> after;
    {
        std::lock_guard lock(mutex_);
        for (auto b : bytes) {
            if (state_ != State::Rom && state_ != State::Stub) break;
            if (!in_packet_) {
                if (b == 0xC0) {
                    in_packet_ = true;
                    packet_.clear();
                } else {
                    violation(fmt::format("byte {:#04x} outside a packet", b));
                }
                continue;
            }
            if (escape_) {
                escape_ = false;
                if (b == 0xDC || b == 0xDD) {
                    packet_.push_back(b == 0xDC ? 0xC0 : 0xDB);
                } else {
                    violation(fmt::format("0xdb followed by {:#04x} in a packet", b));
                    in_packet_ = false;
                }
                continue;
            }
            if (b == 0xDB) {
                escape_ = true;
            } else if (b == 0xC0) {
                if (packet_.empty()) continue;  // two 0xC0 in a row: the second starts it
                in_packet_ = false;
                handle(packet_, out, vanished);
                if (vanished) {
                    after = on_vanish_;
                    break;
                }
                // FLASH_END asking for a reboot boots the chip from flash.
                if (state_ == State::Firmware) {
                    after = on_firmware_boot_;
                    break;
                }
            } else {
                packet_.push_back(b);
            }
        }
    }
    if (after) after();
    return out;
}

void RomChip::answer(std::vector<std::uint8_t>& out, std::uint8_t op, std::uint32_t value,
                     std::span<const std::uint8_t> payload, std::uint8_t status,
                     std::uint8_t error) {
    // The ROM ends an answer with four status bytes, the stub with two.
    std::size_t status_len = state_ == State::Stub ? 2 : 4;
    std::vector<std::uint8_t> packet{0x01, op};
    auto size = static_cast<std::uint16_t>(payload.size() + status_len);
    packet.push_back(static_cast<std::uint8_t>(size));
    packet.push_back(static_cast<std::uint8_t>(size >> 8));
    append_u32(packet, value);
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet.push_back(status);
    packet.push_back(error);
    if (status_len == 4) packet.insert(packet.end(), {0, 0});
    slip_append(out, packet);
    ++answered_[op];
}

// Checks one MEM_DATA or FLASH_DATA against its session; `block` is the data to write.
bool RomChip::take_data(std::uint8_t op, std::span<const std::uint8_t> packet,
                        std::optional<Session>& begun, std::span<const std::uint8_t>& block,
                        std::uint8_t& error) {
    const bool stub = state_ == State::Stub;
    const char* name = op == MEM_DATA ? "MEM_DATA" : "FLASH_DATA";
    if (!begun) {
        violation(fmt::format("{} without {}", name, op == MEM_DATA ? "MEM_BEGIN" : "FLASH_BEGIN"));
        error = stub ? kStubNotInFlashMode : kRomFailed;
        return false;
    }
    Session& session = *begun;
    if (packet.size() < 8 + 16) {
        violation(fmt::format("{} is {} bytes long", name, packet.size()));
        error = stub ? kStubBadLength : kRomInvalidMessage;
        return false;
    }
    std::span<const std::uint8_t> body = packet.subspan(8);
    std::uint32_t checksum = u32_at(packet, 4);
    std::uint32_t length = u32_at(body, 0);
    std::uint32_t seq = u32_at(body, 4);
    block = body.subspan(16);
    if (length != block.size()) {
        violation(
            fmt::format("{} {} says {} bytes and carries {}", name, seq, length, block.size()));
        error = stub ? kStubBadLength : kRomInvalidMessage;
        return false;
    }
    if (length > session.block_size) {
        violation(fmt::format("{} {} is {} bytes, more than the block size {}", name, seq, length,
                              session.block_size));
        error = stub ? kStubBadBlockSize : kRomInvalidMessage;
        return false;
    }
    std::uint8_t x = 0xEF;
    for (auto b : block) x ^= b;
    if (checksum != x) {
        violation(fmt::format("{} {} has checksum {:#x}, not {:#x}", name, seq, checksum, x));
        error = stub ? kStubBadChecksum : kRomBadChecksum;
        return false;
    }
    if (seq != session.next_seq) {
        violation(fmt::format("{} {} arrived where {} was due", name, seq, session.next_seq));
        error = stub ? kStubInvalid : kRomInvalidMessage;
        return false;
    }
    if (seq >= session.blocks) {
        violation(
            fmt::format("{} {} is more than the {} blocks announced", name, seq, session.blocks));
        error = stub ? kStubTooMuchData : kRomInvalidMessage;
        return false;
    }
    ++session.next_seq;
    return true;
}

bool RomChip::ram_holds_stub(std::uint32_t entry) const {
    const auto& stub = serial::esp32s3_flasher_stub();
    if (entry != stub.entry) return false;
    auto holds = [&](std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            auto it = ram_.find(address + static_cast<std::uint32_t>(i));
            if (it == ram_.end() || it->second != bytes[i]) return false;
        }
        return true;
    };
    return holds(stub.text_address, stub.text) && holds(stub.data_address, stub.data);
}

void RomChip::handle(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out,
                     bool& vanished) {
    if (packet.size() < 8 || packet[0] != 0x00) {
        violation(fmt::format("a packet of {} bytes that is not a command", packet.size()));
        return;
    }
    std::uint8_t op = packet[1];
    std::size_t size = static_cast<std::size_t>(packet[2]) | static_cast<std::size_t>(packet[3])
                                                                 << 8;
    if (packet.size() != 8 + size) {
        violation(fmt::format("command {:#04x} says {} data bytes and carries {}", op, size,
                              packet.size() - 8));
        return;
    }
    std::span<const std::uint8_t> data = packet.subspan(8);

    if (faults_.vanish_at == op) {
        state_ = State::Gone;
        vanished = true;
        return;
    }
    if (faults_.silent_from == op) silenced_ = true;
    if (silenced_) return;

    const bool stub = state_ == State::Stub;
    auto ok = [&](std::uint32_t value = 0, std::span<const std::uint8_t> payload = {}) {
        answer(out, op, value, payload, 0, 0);
    };
    auto fail = [&](std::uint8_t error) { answer(out, op, 0, {}, 1, error); };
    auto words = [&](std::size_t n) { return data.size() == 4 * n; };

    if (faults_.refuse_command == op) {
        bool data_op = op == MEM_DATA || op == FLASH_DATA;
        if (!faults_.refuse_block ||
            (data_op && data.size() >= 16 && u32_at(data, 4) == *faults_.refuse_block)) {
            fail(faults_.refuse_error);
            return;
        }
    }

    switch (op) {
        case SYNC: {
            bool good =
                data.size() == 36 && data[0] == 0x07 && data[1] == 0x07 && data[2] == 0x12 &&
                data[3] == 0x20 &&
                std::all_of(data.begin() + 4, data.end(), [](std::uint8_t b) { return b == 0x55; });
            if (!good) {
                violation("a SYNC without its 36-byte pattern");
                return;
            }
            // The ROM answers a SYNC several times over.
            int copies = stub ? 1 : 8;
            for (int i = 0; i < copies; ++i) ok(0x20120707);
            return;
        }
        case READ_REG:
            if (!words(1)) return fail(stub ? kStubBadLength : kRomInvalidMessage);
            return ok(u32_at(data, 0) == kMagicAddress ? kEsp32S3Magic : 0);
        case SPI_ATTACH:
            // The ROM takes a second, zero word; the stub one word.
            if (!(stub ? (words(1) || words(2)) : words(2))) {
                violation(fmt::format("SPI_ATTACH of {} bytes", data.size()));
                return fail(stub ? kStubBadLength : kRomInvalidMessage);
            }
            attached_ = true;
            return ok();
        default:
            break;
    }

    if (!stub) {
        switch (op) {
            case MEM_BEGIN:
                if (!words(4)) return fail(kRomInvalidMessage);
                mem_ = Session{u32_at(data, 0), u32_at(data, 4), u32_at(data, 8), u32_at(data, 12)};
                return ok();
            case MEM_DATA: {
                std::span<const std::uint8_t> block;
                std::uint8_t error = 0;
                if (!take_data(op, packet, mem_, block, error)) return fail(error);
                std::uint32_t at = mem_->offset + mem_->written;
                for (std::size_t i = 0; i < block.size(); ++i) {
                    ram_[at + static_cast<std::uint32_t>(i)] = block[i];
                }
                mem_->written += static_cast<std::uint32_t>(block.size());
                return ok();
            }
            case MEM_END: {
                if (!words(2)) return fail(kRomInvalidMessage);
                ok();
                if (u32_at(data, 0) != 0) return;  // no jump asked for
                if (ram_holds_stub(u32_at(data, 4))) {
                    state_ = State::Stub;
                    const std::uint8_t greeting[] = {'O', 'H', 'A', 'I'};
                    slip_append(out, greeting);
                } else {
                    violation("MEM_END started something that is not the stub loader");
                    state_ = State::Crashed;
                }
                return;
            }
            default:
                violation(fmt::format("command {:#04x} sent to the ROM loader", op));
                return fail(kRomInvalidMessage);
        }
    }

    switch (op) {
        case SPI_SET_PARAMS:
            if (!words(6)) return fail(kStubBadLength);
            declared_flash_size_ = u32_at(data, 4);
            return ok();
        case FLASH_BEGIN: {
            if (!words(4) && !words(5)) return fail(kStubBadLength);
            if (!attached_) {
                violation("FLASH_BEGIN before SPI_ATTACH");
                return fail(kStubNotInFlashMode);
            }
            Session s{u32_at(data, 0), u32_at(data, 4), u32_at(data, 8), u32_at(data, 12)};
            std::uint64_t end = std::uint64_t{s.offset} + std::uint64_t{s.blocks} * s.block_size;
            std::uint64_t limit = std::min<std::uint64_t>(
                declared_flash_size_ != 0 ? declared_flash_size_ : flash_.size(), flash_.size());
            if (end > limit) {
                violation(fmt::format("FLASH_BEGIN past the end of the flash ({:#x})", end));
                return fail(kStubTooMuchData);
            }
            flash_session_ = s;
            return ok();
        }
        case FLASH_DATA: {
            std::span<const std::uint8_t> block;
            std::uint8_t error = 0;
            if (!take_data(op, packet, flash_session_, block, error)) return fail(error);
            std::uint32_t at = flash_session_->offset + flash_session_->written;
            std::ranges::copy(block, flash_.begin() + at);
            flash_session_->written += static_cast<std::uint32_t>(block.size());
            return ok();
        }
        case SPI_FLASH_MD5: {
            if (!words(4)) return fail(kStubBadLength);
            std::uint64_t at = u32_at(data, 0);
            std::uint64_t length = u32_at(data, 4);
            if (at + length > flash_.size()) return fail(kStubTooMuchData);
            auto md5 =
                digest<16>(EVP_md5(), std::span<const std::uint8_t>(flash_).subspan(at, length));
            if (faults_.wrong_md5) md5[0] ^= 0xFF;
            return ok(0, md5);
        }
        case FLASH_END:
            if (!words(1)) return fail(kStubBadLength);
            ok();
            flash_session_.reset();
            if (u32_at(data, 0) == 0) state_ = State::Firmware;  // 0 asks for a reboot
            return;
        default:
            violation(fmt::format("command {:#04x} the stub does not know", op));
            return fail(kStubUnknownCommand);
    }
}

std::optional<std::array<std::uint8_t, 32>> RomChip::boot_digest() const {
    std::lock_guard lock(mutex_);
    std::span<const std::uint8_t> f(flash_);
    if (f.size() < 24 || f[0] != 0xE9 || f[23] != 1) return std::nullopt;
    std::size_t at = 24;
    std::uint8_t x = 0xEF;
    for (int s = 0; s < f[1]; ++s) {
        if (at + 8 > f.size()) return std::nullopt;
        std::uint32_t length = u32_at(f, at + 4);
        at += 8;
        if (at + length > f.size()) return std::nullopt;
        for (std::size_t i = 0; i < length; ++i) x ^= f[at + i];
        at += length;
    }
    at |= 15;  // the checksum byte ends a 16-byte block
    if (at + 1 + 32 > f.size() || f[at] != x) return std::nullopt;
    auto sha = digest<32>(EVP_sha256(), f.first(at + 1));
    if (!std::equal(sha.begin(), sha.end(), f.begin() + static_cast<std::ptrdiff_t>(at + 1))) {
        return std::nullopt;
    }
    return sha;
}

}  // namespace korvane::sim
