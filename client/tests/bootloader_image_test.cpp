#include "korvane/client/bootloader_image.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "korvane/testing/test_bootloader.hpp"

namespace bl = korvane::bootloader;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> d{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// `body` followed by its SHA-256.
Bytes with_digest(Bytes body) {
    auto d = sha256(body);
    body.insert(body.end(), d.begin(), d.end());
    return body;
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

TEST(CheckBootloaderImage, AcceptsAndRefusesByLengthMagicAndDigest) {
    Bytes largest(32768 - 32, 0x5A);
    largest[0] = 0xE9;
    Bytes e8 = with_digest(Bytes(100, 0x11));
    e8[0] = 0xE8;
    // Rebuild its digest after changing the first byte: a correct digest, the wrong magic.
    e8 = with_digest(Bytes(e8.begin(), e8.end() - 32));
    Bytes flipped = with_digest(Bytes{0xE9, 1, 2, 3});
    flipped.back() ^= 0x01;
    Bytes too_long(32769, 0xE9);
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<bl::ImageError> error;  // none: accepted
    };
    const std::vector<Case> cases = {
        {"32768 bytes with a correct digest", with_digest(largest), std::nullopt},
        {"32769 bytes", too_long, bl::ImageError::too_long(32769)},
        {"32769 zero bytes", Bytes(32769, 0), bl::ImageError::too_long(32769)},
        {"exactly 32 bytes", Bytes(32, 0xE9), bl::ImageError::not_an_image()},
        {"no bytes", Bytes{}, bl::ImageError::not_an_image()},
        {"33 bytes: 0xE9 and its digest", with_digest(Bytes{0xE9}), std::nullopt},
        {"first byte 0xE8 with a correct digest", e8, bl::ImageError::not_an_image()},
        {"one digest bit wrong", flipped, bl::ImageError::not_an_image()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = bl::check_bootloader_image(c.bytes);
        if (c.error) {
            ASSERT_FALSE(image.has_value());
            EXPECT_EQ(image.error(), *c.error);
        } else {
            ASSERT_TRUE(image.has_value()) << image.error().debug();
            EXPECT_EQ(*image->bytes, c.bytes);
            EXPECT_TRUE(std::equal(image->digest.begin(), image->digest.end(), c.bytes.end() - 32));
        }
    }
}

TEST(CheckBootloaderImage, DebugTexts) {
    EXPECT_EQ(bl::ImageError::not_an_image().debug(), "NotAnImage");
    EXPECT_EQ(bl::ImageError::too_long(32769).debug(), "TooLong { len: 32769 }");
}

TEST(BootloaderImage, TheBuiltInImageIsCheckedOnceAndShared) {
    const bl::BootloaderImage* first = bl::bootloader_image();
    EXPECT_EQ(bl::bootloader_image(), first);
    if (first == nullptr) return;  // this build carries none
    ASSERT_TRUE(first->bytes);
    EXPECT_TRUE(std::equal(first->digest.begin(), first->digest.end(), first->bytes->end() - 32));
}

TEST(BootloaderImageDeathTest, ABrokenBuiltInImageStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Bytes broken = with_digest(Bytes(64, 0xE8));
    EXPECT_DEATH(bl::detail::checked_or_fatal(broken),
                 "the bootloader the app is built with is an image: NotAnImage");
    Bytes huge(40000, 0xE9);
    EXPECT_DEATH(bl::detail::checked_or_fatal(huge),
                 "the bootloader the app is built with is an image: TooLong \\{ len: 40000 \\}");
}

TEST(TestBootloader, HasTheShapeOfTheShippedImage) {
    const auto& image = korvane::testing::test_bootloader_image();
    const Bytes& b = *image.bytes;
    ASSERT_EQ(b.size(), 22592u);
    EXPECT_EQ(b[0], 0xE9);
    EXPECT_EQ(b[1], 3) << "segment count";
    EXPECT_EQ(b[12] | b[13] << 8, 9) << "chip id: ESP32-S3";
    EXPECT_EQ(b[23], 1) << "hash appended";

    // Segments: 5,704 bytes into data RAM, then 3,940 and 12,852 into instruction RAM.
    const std::pair<std::uint32_t, std::uint32_t> want[] = {
        {5704, 0x3FC}, {3940, 0x403}, {12852, 0x403}};
    std::size_t at = 24;
    std::uint8_t x = 0xEF;
    for (const auto& [length, region] : want) {
        EXPECT_EQ(u32_at(b, at) >> 20, region);
        EXPECT_EQ(u32_at(b, at + 4), length);
        at += 8;
        for (std::size_t i = 0; i < length; ++i) x ^= b[at + i];
        at += length;
    }
    EXPECT_EQ(at | 15, 22559u) << "the checksum closes the 16-byte block after the segments";
    EXPECT_EQ(b[22559], x) << "XOR checksum of the segment data";
    auto digest = sha256(std::span(b).first(22560));
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), b.begin() + 22560));
    EXPECT_EQ(image.digest, digest);
    EXPECT_EQ(&korvane::testing::test_bootloader_image(), &image);
}
