#include "korvane/client/flasher_stub.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <string_view>

#include "flasher_stub_data.hpp"

namespace korvane::serial {

namespace {

std::vector<std::uint8_t> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out(3 * ((text.size() + 3) / 4));
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // The build only embeds what the pinned package holds; a broken embedding is a build fault.
    if (n < 0) std::abort();
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the bytes that the '=' padding stands for.
    if (text.ends_with("=="))
        size -= 2;
    else if (text.ends_with("="))
        size -= 1;
    out.resize(size);
    return out;
}

}  // namespace

const FlasherStub& esp32s3_flasher_stub() {
    static const FlasherStub stub = [] {
        const auto& source = detail::esp32s3_stub_source();
        FlasherStub s;
        s.entry = source.entry;
        s.text_address = source.text_address;
        s.text = decode_base64(source.text_base64);
        s.data_address = source.data_address;
        s.data = decode_base64(source.data_base64);
        return s;
    }();
    return stub;
}

}  // namespace korvane::serial
