#include <gtest/gtest.h>

#include <cstddef>
#include <tuple>
#include <vector>

#include "korvane/client/flasher_stub.hpp"
#include "korvane/client/rom_flasher.hpp"

namespace serial = korvane::serial;

TEST(FlashBlockLayout, EqualBlocksOfAtMostOneKibibyte) {
    const std::vector<std::tuple<std::size_t, serial::BlockLayout>> cases = {
        {0, {0, 0}},       {1, {1, 4}},        {4, {1, 4}},
        {1024, {1, 1024}}, {1025, {2, 516}},   {2048, {2, 1024}},
        {3000, {3, 1000}}, {22592, {23, 984}}, {32768, {32, 1024}},
    };
    for (const auto& [length, layout] : cases) {
        SCOPED_TRACE(length);
        auto got = serial::flash_block_layout(length);
        EXPECT_EQ(got, layout);
        if (length == 0) continue;
        EXPECT_LE(got.size, serial::kMaxFlashBlock);
        EXPECT_EQ(got.size % 4, 0u);
        EXPECT_GE(std::size_t{got.count} * got.size, length);
        EXPECT_LT(std::size_t{got.count} * got.size - length, 4u * got.count);
    }
}

TEST(FlasherStub, DecodesThePublishedSegments) {
    const auto& stub = serial::esp32s3_flasher_stub();
    EXPECT_EQ(stub.text.size(), 7832u);
    EXPECT_EQ(stub.data.size(), 264u);
    EXPECT_EQ(stub.text_address, 0x40378000u);
    EXPECT_GE(stub.entry, stub.text_address);
    EXPECT_LT(stub.entry, stub.text_address + stub.text.size());
    EXPECT_EQ(&serial::esp32s3_flasher_stub(), &stub);
}
