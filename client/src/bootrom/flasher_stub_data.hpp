#pragma once
// The stub as the build embeds it: its addresses and its two segments in base64, as published.

#include <cstdint>
#include <string_view>

namespace korvane::serial::detail {

struct StubSource {
    std::uint32_t entry;
    std::uint32_t text_address;
    std::string_view text_base64;
    std::uint32_t data_address;
    std::string_view data_base64;
};

const StubSource& esp32s3_stub_source();

}  // namespace korvane::serial::detail
