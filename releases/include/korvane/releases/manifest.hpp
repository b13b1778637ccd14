#pragma once
// The firmware manifest: one published JSON document per release, in one of three schema
// generations, read into the one record `Release`.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "korvane/core/json.hpp"
#include "korvane/releases/records.hpp"

namespace korvane::releases {

// How an image is authenticated by the device: the PrepareUpdate mode and HMAC come from it.
struct Image {
    std::string href;                   // the image's download URL
    std::optional<std::string> sha256;  // hexadecimal digest, as written
    std::optional<ImageHmac> hmac;      // schemas 1 and 2 only

    // True when the image has a digest and `bytes` do not match it.
    bool is_corrupt(std::span<const std::uint8_t> bytes) const;

    bool operator==(const Image&) const = default;
};

// A release that devices below `firmware` may not install directly: they go through the
// release whose manifest is at `bridge` first.
struct Requirement {
    std::string firmware;
    std::string bridge;

    bool operator==(const Requirement&) const = default;
};

struct Release {
    std::string version;
    Image image;
    std::optional<Requirement> requirement;  // the manifest's `requires` with its `bridge`
    std::optional<std::string> release_notes;
    std::optional<std::string> released_at;
    std::uint16_t protocol_version = 1;
    std::uint8_t hardware_revision = 1;

    bool operator==(const Release&) const = default;
};

// A manifest of a schema this application cannot read (4 and above); not an error.
struct UnsupportedSchema {
    std::uint32_t schema_version = 0;
    bool operator==(const UnsupportedSchema&) const = default;
};

using ParsedManifest = std::variant<Release, UnsupportedSchema>;

struct ManifestError {
    struct Json {
        json::Error error;
    };
    struct HmacLength {
        std::uint64_t length = 0;
    };
    struct UnpairedRequirement {};

    std::variant<Json, HmacLength, UnpairedRequirement> value;

    std::string text() const;
    std::string debug() const;  // the variant's name and what it carries
};

// Reads a manifest body of any schema. Pure: no input, output or logging.
std::expected<ParsedManifest, ManifestError> parse_manifest(std::span<const std::uint8_t> body);

}  // namespace korvane::releases
