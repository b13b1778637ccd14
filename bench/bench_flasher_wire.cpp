// How many bytes the ROM flasher puts on the wire to write the 22,592-byte bootloader image,
// against the image's size (goal: at most 1.15 times). The flasher talks to the simulated chip in
// the same process, so every byte it writes is counted and nothing else is.
//
// Printed: the bytes of the image's write (FLASH_BEGIN to FLASH_END, with the MD5 check), and,
// for reference, those of the whole session (reset, SYNC, the RAM stub loader's upload, flash
// set-up, the write, the after-flash reset).

#include <chrono>
#include <cstdio>
#include <memory>

#include "korvane/client/rom_flasher.hpp"
#include "korvane/sim/chip_link.hpp"
#include "korvane/testing/test_bootloader.hpp"

namespace {

struct NoProgress final : korvane::serial::FlashProgressCalls {
    void init(std::uint32_t, std::uint64_t) override {}
    void update(std::uint64_t) override {}
    void verifying() override {}
    void finish(bool) override {}
};

}  // namespace

int main() {
    namespace serial = korvane::serial;
    const auto& image = *korvane::testing::test_bootloader_image().bytes;
    auto chip = std::make_shared<korvane::sim::RomChip>();
    korvane::sim::ChipLink link(chip);

    auto started = std::chrono::steady_clock::now();
    auto flasher = serial::RomFlasher::connect(link, serial::kUsbSerialJtagProduct);
    if (!flasher) {
        std::fprintf(stderr, "connect failed: %s\n", flasher.error().text().c_str());
        return 1;
    }
    std::size_t connect_bytes = link.bytes_written();
    link.reset_count();
    NoProgress progress;
    if (auto w = flasher->write(0, image, progress); !w) {
        std::fprintf(stderr, "write failed: %s\n", w.error().text().c_str());
        return 1;
    }
    std::size_t write_bytes = link.bytes_written();
    if (auto r = flasher->reset_into_firmware(); !r) {
        std::fprintf(stderr, "reset failed: %s\n", r.error().text().c_str());
        return 1;
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (chip->flash(0, image.size()) != image) {
        std::fprintf(stderr, "the simulated flash does not hold the image\n");
        return 1;
    }

    auto layout = serial::flash_block_layout(image.size());
    double ratio = static_cast<double>(write_bytes) / static_cast<double>(image.size());
    double session =
        static_cast<double>(connect_bytes + write_bytes) / static_cast<double>(image.size());
    std::printf("image: %zu bytes in %u blocks of %u bytes\n", image.size(), layout.count,
                layout.size);
    std::printf("write on the wire: %zu bytes = %.3f x the image (goal <= 1.15): %s\n", write_bytes,
                ratio, ratio <= 1.15 ? "met" : "NOT MET");
    std::printf(
        "whole session on the wire: %zu bytes = %.3f x the image "
        "(connection and stub upload: %zu bytes)\n",
        connect_bytes + write_bytes, session, connect_bytes);
    std::printf("at 115200 baud the write takes at least %.2f s\n",
                static_cast<double>(write_bytes) * 10.0 / 115200.0);
    std::printf("run time against the in-process chip (mostly the fixed reset pauses): %.0f ms\n",
                std::chrono::duration<double, std::milli>(elapsed).count());
    return ratio <= 1.15 ? 0 : 1;
}
