#pragma once
// The second-stage bootloader image built into the program, and its check.
//
// The image is a build input (the cache variable KORVANE_BOOTLOADER_IMAGE names the maker's
// image file). A build without one carries no image: `bootloader_image()` is then null and the
// program never offers a bootloader update. The build option KORVANE_TEST_BOOTLOADER puts the
// synthetic test image in its place instead; such a build only ever opens the serial ports of the
// simulated bus, so that image cannot reach a real chip.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvane::bootloader {

inline constexpr std::size_t MAX_BOOTLOADER_IMAGE_LEN = 32768;

// A complete ESP32-S3 application image whose last 32 bytes are the SHA-256 of the bytes before
// them. Copies share the bytes, which never change.
struct BootloaderImage {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::array<std::uint8_t, 32> digest{};  // the image's last 32 bytes
};

struct ImageError {
    enum class Kind : std::uint8_t { NotAnImage = 0, TooLong = 1 };
    Kind kind = Kind::NotAnImage;
    std::size_t len = 0;  // the image's length, for TooLong

    static ImageError not_an_image() { return {Kind::NotAnImage, 0}; }
    static ImageError too_long(std::size_t len) { return {Kind::TooLong, len}; }

    // "NotAnImage", or "TooLong { len: 32769 }".
    std::string debug() const;
    bool operator==(const ImageError&) const = default;
};

// At most 32,768 bytes, more than 32, the first 0xE9, and the SHA-256 of all but the last 32
// bytes equal to the last 32.
std::expected<BootloaderImage, ImageError> check_bootloader_image(
    std::span<const std::uint8_t> bytes);

// The image this build carries, checked on the first call (concurrent first calls wait for the
// one check) and the same instance ever after; null when the build carries none. A carried image
// that fails the check stops the program with "the bootloader the app is built with is an image"
// and the error's debug text.
const BootloaderImage* bootloader_image();

namespace detail {
// What `bootloader_image` does with the bytes it carries; separate so that its failure can be
// tested.
BootloaderImage checked_or_fatal(std::span<const std::uint8_t> bytes);
}  // namespace detail

}  // namespace korvane::bootloader
