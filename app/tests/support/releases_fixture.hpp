#pragma once
// Firmware images the simulated Korvane accepts, and a release bucket that publishes chains of
// releases for the app tests.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bucket.hpp"
#include "korvane/releases/channel.hpp"
#include "korvane/releases/fetch.hpp"

namespace korvane::testing {

// An application image of `size` bytes whose app descriptor declares `version` (the simulated
// firmware runs that version after the update), or none when `version` is empty.
inline std::string firmware_image(const std::string& version, std::size_t size = 10000) {
    std::string image(size, '\0');
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    image[0] = static_cast<char>(0xE9);
    if (!version.empty()) {
        const std::uint32_t magic = 0xABCD5432;
        for (int i = 0; i < 4; ++i) image[32 + i] = static_cast<char>((magic >> (8 * i)) & 0xFF);
        for (std::size_t i = 0; i < 32; ++i) {
            image[48 + i] = i < version.size() ? version[i] : '\0';
        }
    }
    return image;
}

struct PublishedRelease {
    std::string version;
    std::optional<std::string> requires_firmware;  // and the bridge: the previous release
    std::optional<std::string> notes;
    int hardware = 2;  // the simulated board's bcdDevice 0x0200
    int protocol = 1;
    std::optional<std::string> image_version;  // what the image declares; default: `version`
    bool with_digest = true;
    std::size_t image_size = 10000;
};

// Publishes releases at /releases/<version>.json with images at /images/<version>.bin; the last
// one is the channel's manifest. Each release that requires a firmware names the release before
// it as its bridge. Returns the manifests' URLs in order.
inline std::vector<std::string> publish_chain(Bucket& bucket, releases::Channel channel,
                                              const std::vector<PublishedRelease>& chain) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const auto& r = chain[i];
        std::string image = firmware_image(r.image_version.value_or(r.version), r.image_size);
        std::string image_path = fmt::format("/images/{}.bin", r.version);
        bucket.put(image_path, image);
        std::vector<std::uint8_t> bytes(image.begin(), image.end());
        std::string digest =
            r.with_digest ? fmt::format("\"{}\"", releases::sha256_hex(bytes)) : "null";
        std::string extra;
        if (r.requires_firmware && i > 0) {
            extra += fmt::format(R"(,"requires":{{"firmware":"{}"}},"bridge":"{}")",
                                 *r.requires_firmware, urls[i - 1]);
        }
        if (r.notes) extra += fmt::format(R"(,"releaseNotes":"{}")", *r.notes);
        std::string doc = fmt::format(
            R"({{"schemaVersion":3,"version":"{}","protocolVersion":{},"hardwareRevision":{},)"
            R"("image":{{"href":"{}","sha256":{}}}{}}})",
            r.version, r.protocol, r.hardware, bucket.url(image_path), digest, extra);
        std::string path = fmt::format("/releases/{}.json", r.version);
        bucket.put(path, doc);
        urls.push_back(bucket.url(path));
        if (i + 1 == chain.size()) {
            std::string manifest = releases::manifest_url(channel, "");
            bucket.put(manifest, doc);
        }
    }
    return urls;
}

}  // namespace korvane::testing
