// The flasher against the simulated chip: in the same process, and over a pseudo-terminal with
// the modem lines passed on as the simulated bus passes them.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "korvane/client/rom_flasher.hpp"
#include "korvane/sim/chip_link.hpp"
#include "korvane/sim/rom_chip.hpp"
#include "korvane/sim/rom_serial_port.hpp"
#include "korvane/testing/test_bootloader.hpp"

namespace serial = korvane::serial;
namespace sim = korvane::sim;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = serial::FlasherError::Kind;

namespace {

struct ProgressLog final : serial::FlashProgressCalls {
    std::vector<std::string> calls;
    void init(std::uint32_t offset, std::uint64_t total) override {
        calls.push_back("init " + std::to_string(offset) + " " + std::to_string(total));
    }
    void update(std::uint64_t written) override {
        calls.push_back("update " + std::to_string(written));
    }
    void verifying() override { calls.push_back("verifying"); }
    void finish(bool skipped) override { calls.push_back(skipped ? "finish skipped" : "finish"); }
};

const Bytes& image() {
    return *korvane::testing::test_bootloader_image().bytes;
}

// Short enough that a silent chip costs a test a second or so.
serial::FlasherTimeouts quick() {
    serial::FlasherTimeouts t;
    t.sync = 50ms;
    t.sync_attempts = 3;
    t.connect_attempts = 2;
    t.command = 300ms;
    t.stub_start = 300ms;
    t.flash_begin = 300ms;
    t.flash_block = 300ms;
    t.md5 = 300ms;
    return t;
}

std::vector<std::string> expected_progress(std::uint64_t blocks) {
    std::vector<std::string> want{"init 0 " + std::to_string(blocks)};
    for (std::uint64_t i = 1; i <= blocks; ++i) want.push_back("update " + std::to_string(i));
    want.push_back("verifying");
    want.push_back("finish");
    return want;
}

// The modem lines of a pseudo-terminal port, passed to the chip as the simulated bus passes them.
serial::LineSetter lines_of(std::shared_ptr<sim::RomChip> chip) {
    return [chip](bool dtr, bool rts) -> std::expected<void, serial::SerialError> {
        chip->set_lines(dtr, rts);
        return {};
    };
}

// Connects, writes the image at 0 and resets, over `port`.
std::expected<void, serial::FlasherError> flash_image(serial::Port& port, ProgressLog& progress,
                                                      serial::FlasherTimeouts timeouts = {}) {
    auto flasher = serial::RomFlasher::connect(port, serial::kUsbSerialJtagProduct, timeouts);
    if (!flasher) return std::unexpected(flasher.error());
    if (auto w = flasher->write(0, image(), progress); !w) return w;
    return flasher->reset_into_firmware();
}

}  // namespace

TEST(RomFlasher, WritesVerifiesAndResetsOverAPseudoTerminal) {
    auto chip = std::make_shared<sim::RomChip>();
    Bytes old_bootloader(24576, 0x42);
    chip->set_flash(0, old_bootloader);
    int booted = 0;
    chip->on_firmware_boot([&] { ++booted; });
    auto terminal = sim::RomSerialPort::start(chip);
    ASSERT_TRUE(terminal.has_value()) << terminal.error();
    auto port = serial::open_pseudo_terminal("/dev/ttyACM0", (*terminal)->path(), lines_of(chip));
    ASSERT_TRUE(port.has_value()) << port.error().text();

    ProgressLog progress;
    auto done = flash_image(**port, progress);
    ASSERT_TRUE(done.has_value()) << done.error().text();

    EXPECT_EQ(chip->violations(), std::vector<std::string>{});
    EXPECT_EQ(chip->flash(0, image().size()), image()) << "the exact image at offset 0";
    EXPECT_EQ(chip->flash(static_cast<std::uint32_t>(image().size()), 23 * 984 - image().size()),
              Bytes(23 * 984 - image().size(), 0xFF))
        << "the last block is padded with 0xFF";
    EXPECT_EQ(chip->flash(23 * 984, 24576 - 23 * 984), Bytes(24576 - 23 * 984, 0x42))
        << "nothing past the padded blocks is touched";
    EXPECT_EQ(chip->answered(0x13), 1u) << "one SPI_FLASH_MD5";
    EXPECT_EQ(progress.calls, expected_progress(23));
    EXPECT_EQ(chip->state(), sim::RomChip::State::Firmware);
    EXPECT_EQ(booted, 1);
    EXPECT_EQ(chip->boot_digest(), korvane::testing::test_bootloader_image().digest);

    // The after-flash reset, as the chip saw it: DTR low; 100 ms; RTS high, DTR low, RTS high;
    // 100 ms; RTS low. Each message carries both lines.
    auto lines = chip->line_changes();
    ASSERT_GE(lines.size(), 5u);
    std::vector<sim::LineChange> reset(lines.end() - 5, lines.end());
    const std::pair<bool, bool> want[] = {
        {false, false}, {false, true}, {false, true}, {false, true}, {false, false}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(reset[i].dtr, want[i].first) << i;
        EXPECT_EQ(reset[i].rts, want[i].second) << i;
    }
    EXPECT_GE(reset[1].at - reset[0].at, 100ms);
    EXPECT_GE(reset[4].at - reset[3].at, 100ms);
}

TEST(RomFlasher, SkipsTheRomBootTextAndDuplicateSyncAnswers) {
    auto chip = std::make_shared<sim::RomChip>();
    sim::ChipLink link(chip);
    ProgressLog progress;
    auto done = flash_image(link, progress);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(chip->violations(), std::vector<std::string>{});
    EXPECT_EQ(chip->flash(0, image().size()), image());
    EXPECT_EQ(chip->answered(0x08), 8u) << "one SYNC, answered eight times";
}

TEST(RomFlasher, FailuresOfTheChipBecomeFlasherErrors) {
    struct Case {
        const char* what;
        sim::RomFaults faults;
        Kind kind;
        std::string text;
        bool connects;  // the failure comes in the write, not the connection
    };
    auto refused_block = sim::RomFaults{.refuse_command = 0x03, .refuse_block = 0};
    auto refused_late_block = sim::RomFaults{.refuse_command = 0x03, .refuse_block = 22};
    const std::vector<Case> cases = {
        {"a refused first block", refused_block, Kind::Refused,
         "FLASH_DATA was refused (error 0xc4)", true},
        {"a refused last block", refused_late_block, Kind::Refused,
         "FLASH_DATA was refused (error 0xc4)", true},
        {"a refused FLASH_BEGIN", sim::RomFaults{.refuse_command = 0x02}, Kind::Refused,
         "FLASH_BEGIN was refused (error 0xc4)", true},
        {"a wrong MD5", sim::RomFaults{.wrong_md5 = true}, Kind::Mismatch, "", true},
        {"silence from the first block", sim::RomFaults{.silent_from = 0x03}, Kind::NoAnswer,
         "no answer to FLASH_DATA within 300 ms", true},
        {"a refused stub upload", sim::RomFaults{.refuse_command = 0x07}, Kind::Refused,
         "MEM_DATA was refused (error 0xc4)", false},
        {"a silent chip", sim::RomFaults{.silent = true}, Kind::NoAnswer,
         "its ROM bootloader did not answer SYNC", false},
        {"a port that vanishes", sim::RomFaults{.vanish_at = 0x03}, Kind::Port,
         "/dev/ttyACM0 is gone", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto chip = std::make_shared<sim::RomChip>(c.faults);
        sim::ChipLink link(chip);
        auto flasher = serial::RomFlasher::connect(link, serial::kUsbSerialJtagProduct, quick());
        if (!c.connects) {
            ASSERT_FALSE(flasher.has_value());
            EXPECT_EQ(flasher.error().kind, c.kind);
            EXPECT_EQ(flasher.error().text(), c.text);
            continue;
        }
        ASSERT_TRUE(flasher.has_value()) << flasher.error().text();
        ProgressLog progress;
        auto written = flasher->write(0, image(), progress);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind, c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(written.error().text(), c.text);
        }
        EXPECT_NE(chip->state(), sim::RomChip::State::Firmware) << "left in ROM boot mode";
    }
}

TEST(RomFlasher, AWrongMd5NamesBothDigests) {
    auto chip = std::make_shared<sim::RomChip>(sim::RomFaults{.wrong_md5 = true});
    sim::ChipLink link(chip);
    auto flasher = serial::RomFlasher::connect(link, serial::kUsbSerialJtagProduct, quick());
    ASSERT_TRUE(flasher.has_value()) << flasher.error().text();
    ProgressLog progress;
    auto written = flasher->write(0, image(), progress);
    ASSERT_FALSE(written.has_value());
    std::array<std::uint8_t, 16> md5{};
    unsigned int n = 0;
    EVP_Digest(image().data(), image().size(), md5.data(), &n, EVP_md5(), nullptr);
    std::string hex;
    for (auto b : md5) hex += fmt::format("{:02x}", b);
    EXPECT_TRUE(written.error().text().starts_with("the flash at 0x0 reads back with MD5 "))
        << written.error().text();
    EXPECT_TRUE(written.error().text().ends_with(" instead of " + hex)) << written.error().text();
    EXPECT_EQ(progress.calls.back(), "verifying") << "no finish after a failed verification";
}

TEST(RomFlasher, APortThatVanishesMidWriteFailsWithItsError) {
    auto chip = std::make_shared<sim::RomChip>(sim::RomFaults{.vanish_at = 0x03});
    auto terminal = sim::RomSerialPort::start(chip);
    ASSERT_TRUE(terminal.has_value()) << terminal.error();
    auto port = serial::open_pseudo_terminal("/dev/ttyACM3", (*terminal)->path(), lines_of(chip));
    ASSERT_TRUE(port.has_value()) << port.error().text();
    ProgressLog progress;
    auto done = flash_image(**port, progress, quick());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, Kind::Port);
    EXPECT_EQ(done.error().text(), "/dev/ttyACM3 is gone");
}

TEST(RomFlasher, AnEmptyRegionIsSkippedWithoutCommands) {
    auto chip = std::make_shared<sim::RomChip>();
    sim::ChipLink link(chip);
    auto flasher = serial::RomFlasher::connect(link, serial::kUsbSerialJtagProduct, quick());
    ASSERT_TRUE(flasher.has_value()) << flasher.error().text();
    ProgressLog progress;
    ASSERT_TRUE(flasher->write(0x1000, {}, progress).has_value());
    EXPECT_EQ(progress.calls, std::vector<std::string>{"finish skipped"});
    EXPECT_EQ(chip->answered(0x02), 0u);
}

TEST(RomChip, BootsAsTheModemLinesAsk) {
    using Wiring = sim::RomChip::Wiring;
    using State = sim::RomChip::State;
    struct Case {
        const char* what;
        Wiring wiring;
        std::vector<std::pair<bool, bool>> lines;  // (DTR, RTS) after each change
        State state;
    };
    const std::vector<Case> cases = {
        {"download mode asked for, then a reset reached through both high",
         Wiring::UsbSerialJtag,
         {{false, false}, {true, false}, {true, true}, {false, true}, {false, false}},
         State::Rom},
        {"a reset before download mode is asked for",
         Wiring::UsbSerialJtag,
         {{false, false}, {false, true}, {true, true}, {true, false}, {false, false}},
         State::Firmware},
        {"the request withdrawn by both lines low before the reset",
         Wiring::UsbSerialJtag,
         {{true, false}, {false, false}, {false, true}, {false, false}},
         State::Firmware},
        {"a bridge board's reset released with DTR high",
         Wiring::UartBridge,
         {{false, true}, {true, true}, {true, false}, {false, false}},
         State::Rom},
        {"a bridge board's reset released with DTR low",
         Wiring::UartBridge,
         {{false, true}, {false, false}},
         State::Firmware},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::RomChip chip({}, sim::RomChip::kDefaultFlashSize, c.wiring);
        for (auto [dtr, rts] : c.lines) chip.set_lines(dtr, rts);
        EXPECT_EQ(chip.state(), c.state);
    }
}

TEST(RomFlasher, ABridgePortUsesTheClassicResets) {
    auto chip = std::make_shared<sim::RomChip>(sim::RomFaults{}, sim::RomChip::kDefaultFlashSize,
                                               sim::RomChip::Wiring::UartBridge);
    sim::ChipLink link(chip, "/dev/ttyUSB0");
    auto flasher = serial::RomFlasher::connect(link, 0xEA60, quick());
    ASSERT_TRUE(flasher.has_value()) << flasher.error().text();
    link.reset_count();
    auto before = chip->line_changes().size();
    ASSERT_TRUE(flasher->reset_into_firmware().has_value());
    auto lines = chip->line_changes();
    ASSERT_EQ(lines.size() - before, 2u) << "RTS high, then RTS low";
    EXPECT_TRUE(lines[before].rts);
    EXPECT_FALSE(lines[before + 1].rts);
    EXPECT_GE(lines[before + 1].at - lines[before].at, 100ms);
    EXPECT_EQ(chip->state(), sim::RomChip::State::Firmware);
}
