#pragma once
// The RAM stub loader of the ESP32-S3 ROM serial bootloader: the chip maker's published program
// that the flasher loads into the chip's RAM and starts, and that then answers in place of the
// ROM loader. It is data, embedded at build time from the pinned package the install step
// fetched.

#include <cstdint>
#include <vector>

namespace korvane::serial {

struct FlasherStub {
    std::uint32_t entry = 0;  // where the ROM jumps to start it
    std::uint32_t text_address = 0;
    std::vector<std::uint8_t> text;  // code, loaded into instruction RAM
    std::uint32_t data_address = 0;
    std::vector<std::uint8_t> data;  // initialised data, loaded into data RAM
};

// Decoded once, on first use.
const FlasherStub& esp32s3_flasher_stub();

}  // namespace korvane::serial
