#pragma once
// The synthetic test bootloader: a structurally valid ESP32-S3 application image of 22,592 bytes
// (header, extended header with chip id 9 and the hash flag, three segments of made-up content,
// the XOR checksum at offset 22,559, the appended SHA-256) that no chip could run. Only tests and
// simulators link it; the program itself carries it only in a KORVANE_TEST_BOOTLOADER build.

#include "korvane/client/bootloader_image.hpp"

namespace korvane::testing {

// Checked once; the same instance on every call.
const bootloader::BootloaderImage& test_bootloader_image();

}  // namespace korvane::testing
