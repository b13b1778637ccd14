// Manifest locations, the manifest GET, downloads with progress and the digest checks.

#include "korvane/releases/fetch.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <new>

#include "korvane/build_config.hpp"
#include "korvane/releases/latest.hpp"

namespace korvane::releases {

std::string releases_base_url() {
    const char* value = std::getenv("KORVANE_RELEASES_BASE_URL");
    if (value != nullptr && *value != '\0') return value;
    return build::kReleasesBaseUrl;
}

std::string manifest_url(Channel channel, std::string_view base) {
    static constexpr std::array<std::string_view, 3> kPaths = {
        "korvane/manifest.json", "korvane/beta/manifest.json", "korvane/nightly/manifest.json"};
    return fmt::format("{}/{}", base, kPaths.at(static_cast<std::size_t>(channel)));
}

std::string app_manifest_url(std::string_view base) {
    return fmt::format("{}/korvane-app/latest.json", base);
}

std::string driver_manifest_url(std::string_view base) {
    return fmt::format("{}/korvane-j2534/latest.json", base);
}

rt::Async<std::expected<Published, http::Error>> http_get(http::Client client, std::string url) {
    auto response = co_await client.get(std::move(url));
    if (!response) co_return std::unexpected(std::move(response.error()));
    const auto status = response->status();
    if (status == 403 || status == 404) co_return Published();  // the body is not read
    if (auto error = response->status_error()) co_return std::unexpected(std::move(*error));
    auto body = co_await response->bytes(kMaxManifestBytes);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return Published(std::move(*body));
}

rt::Async<std::expected<http::Bytes, http::Error>> download(http::Client client, std::string url,
                                                            ProgressSink progress,
                                                            std::size_t limit) {
    auto response = co_await client.get(std::move(url));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (auto error = response->status_error()) co_return std::unexpected(std::move(*error));

    std::optional<std::uint64_t> total = response->content_length();
    if (total == 0) total.reset();
    if (total && *total > limit) {
        co_return std::unexpected(http::Error::too_large(limit, response->url()));
    }
    http::Bytes body;
    if (total) {
        try {
            body.reserve(static_cast<std::size_t>(*total));
        } catch (const std::bad_alloc&) {
            co_return std::unexpected(http::Error::too_large(limit, response->url()));
        }
    }
    for (;;) {
        auto chunk = co_await response->chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) break;
        if ((*chunk)->size() > limit - body.size()) {
            co_return std::unexpected(http::Error::too_large(limit, response->url()));
        }
        body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
        if (total && progress) {
            progress(static_cast<float>(body.size()) / static_cast<float>(*total));
        }
    }
    co_return body;
}

std::string FirmwareDownloadError::text() const {
    if (const auto* e = std::get_if<http::Error>(&value)) return e->text();
    return CorruptImage{}.text();
}

rt::Async<std::expected<http::Bytes, FirmwareDownloadError>> download_image(http::Client client,
                                                                            Image image,
                                                                            ProgressSink progress) {
    auto bytes =
        co_await download(std::move(client), image.href, std::move(progress), kMaxImageBytes);
    if (!bytes) co_return std::unexpected(FirmwareDownloadError{std::move(bytes.error())});
    if (image.is_corrupt(*bytes)) co_return std::unexpected(FirmwareDownloadError{CorruptImage{}});
    co_return std::move(*bytes);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

bool digest_matches(std::span<const std::uint8_t> bytes, std::string_view digest) {
    const std::string actual = sha256_hex(bytes);
    if (actual.size() != digest.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        char c = digest[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != actual[i]) return false;
    }
    return true;
}

bool Image::is_corrupt(std::span<const std::uint8_t> bytes) const {
    return sha256 && !digest_matches(bytes, *sha256);
}

bool Download::is_corrupt(std::span<const std::uint8_t> bytes) const {
    return !digest_matches(bytes, sha256);
}

}  // namespace korvane::releases
