#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::releases {

// What the update planner needs of a device; the device link fills it when it opens one.
struct DeviceFirmware {
    std::string version;                            // as the device reports it
    std::optional<std::uint8_t> hardware_revision;  // absent when it could not be read
    std::uint16_t protocol_version = 0;

    bool operator==(const DeviceFirmware&) const = default;
};

// The HMAC record of a firmware image: whether the image is encrypted, and its 32 HMAC bytes.
// The manifest gives it; the device link hands it to the device with PrepareUpdate.
struct ImageHmac {
    bool encrypted = false;
    std::array<std::uint8_t, 32> hmac{};

    bool operator==(const ImageHmac&) const = default;
};

}  // namespace korvane::releases
