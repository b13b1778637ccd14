#pragma once
// All network traffic of the release catalogue: where the manifests live, the GET that tells
// "nothing published" apart from a failure, downloads with progress, and SHA-256 checks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/channel.hpp"
#include "korvane/releases/download_errors.hpp"
#include "korvane/releases/manifest.hpp"

namespace korvane::releases {

// The largest bodies accepted. A manifest is a small document; an image must fit the device's
// flash; an installer is a Windows Installer package. Beyond its limit a body fails with the
// client's TooLarge error, and no room is ever reserved beyond it.
inline constexpr std::size_t kMaxManifestBytes = 4u << 20;
inline constexpr std::size_t kMaxImageBytes = 32u << 20;
inline constexpr std::size_t kMaxInstallerBytes = 512u << 20;

// Where each manifest lives in the release bucket at `base` (https, no final slash: the
// configuration's releases_base_url).
std::string manifest_url(Channel channel, std::string_view base);
std::string app_manifest_url(std::string_view base);
std::string driver_manifest_url(std::string_view base);

// A manifest's body; none when nothing is published at the URL (status 403 or 404).
using Published = std::optional<http::Bytes>;

rt::Async<std::expected<Published, http::Error>> http_get(http::Client client, std::string url);

// Called after each received chunk with the fraction received, when the length is known.
using ProgressSink = std::function<void(float)>;

rt::Async<std::expected<http::Bytes, http::Error>> download(http::Client client, std::string url,
                                                            ProgressSink progress,
                                                            std::size_t limit = kMaxInstallerBytes);

// Receives the body of `download_to` chunk by chunk; false stops the download.
using ChunkSink = std::function<rt::Async<bool>(http::Bytes chunk)>;

// `download` for bodies too large to hold: each chunk goes to `sink` as it arrives, then the
// progress sink is called as `download` calls it. True at the end of the body; false when the
// sink stopped it. Beyond `limit` bytes it fails with the client's TooLarge error.
rt::Async<std::expected<bool, http::Error>> download_to(http::Client client, std::string url,
                                                        ChunkSink sink, ProgressSink progress,
                                                        std::size_t limit = kMaxInstallerBytes);

// Downloads the image's href (at most kMaxImageBytes) and checks its digest.
rt::Async<std::expected<http::Bytes, FirmwareDownloadError>> download_image(http::Client client,
                                                                            Image image,
                                                                            ProgressSink progress);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Whether `bytes` have `digest`, compared without regard to the case of ASCII letters.
bool digest_matches(std::span<const std::uint8_t> bytes, std::string_view digest);
// The same comparison of a digest already computed (`sha256_hex` form) with a manifest's digest.
bool digest_text_matches(std::string_view actual, std::string_view digest);

// SHA-256 of data that arrives in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    // 64 lower-case hexadecimal digits of everything given so far; ends the computation.
    std::string finish();

  private:
    void* context_;  // EVP_MD_CTX
};

}  // namespace korvane::releases
