#include "korvane/client/bootloader_image.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bootloader_image_data.hpp"

namespace korvane::bootloader {

std::string ImageError::debug() const {
    if (kind == Kind::TooLong) return fmt::format("TooLong {{ len: {} }}", len);
    return "NotAnImage";
}

std::expected<BootloaderImage, ImageError> check_bootloader_image(
    std::span<const std::uint8_t> bytes) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    if (shared->size() > MAX_BOOTLOADER_IMAGE_LEN) {
        return std::unexpected(ImageError::too_long(shared->size()));
    }
    if (shared->size() <= 32 || (*shared)[0] != 0xE9) {
        return std::unexpected(ImageError::not_an_image());
    }
    std::span<const std::uint8_t> body(shared->data(), shared->size() - 32);
    std::array<std::uint8_t, 32> sha{};
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), sha.data(), &n, EVP_sha256(), nullptr);
    BootloaderImage image;
    std::copy(shared->end() - 32, shared->end(), image.digest.begin());
    if (sha != image.digest) return std::unexpected(ImageError::not_an_image());
    image.bytes = std::move(shared);
    return image;
}

namespace detail {

BootloaderImage checked_or_fatal(std::span<const std::uint8_t> bytes) {
    auto image = check_bootloader_image(bytes);
    if (!image) {
        // Broken built-in data ends the program; with a correct build input this never happens.
        std::fprintf(stderr, "the bootloader the app is built with is an image: %s\n",
                     image.error().debug().c_str());
        std::fflush(stderr);
        std::abort();
    }
    return std::move(*image);
}

}  // namespace detail

const BootloaderImage* bootloader_image() {
    static const std::optional<BootloaderImage> image = []() -> std::optional<BootloaderImage> {
        std::span<const std::uint8_t> bytes = detail::built_in_bootloader_bytes();
        if (bytes.empty()) return std::nullopt;
        return detail::checked_or_fatal(bytes);
    }();
    return image ? &*image : nullptr;
}

}  // namespace korvane::bootloader
