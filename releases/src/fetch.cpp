// Manifest locations, the manifest GET, downloads with progress and the digest checks.

#include "korvane/releases/fetch.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <functional>

#include "korvane/core/bytes.hpp"
#include "korvane/releases/latest.hpp"

namespace korvane::releases {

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

namespace {

// Reports the fraction of the announced length received after each chunk; nothing without an
// announced length (or with 0).
std::function<void(std::size_t)> fraction_of(std::optional<std::uint64_t> length,
                                             ProgressSink progress) {
    if (!progress || length.value_or(0) == 0) return {};
    return [progress = std::move(progress), total = *length](std::size_t received) {
        progress(static_cast<float>(received) / static_cast<float>(total));
    };
}

}  // namespace

rt::Async<std::expected<http::Bytes, http::Error>> download(http::Client client, std::string url,
                                                            ProgressSink progress,
                                                            std::size_t limit) {
    auto response = co_await client.get(std::move(url));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (auto error = response->status_error()) co_return std::unexpected(std::move(*error));

    auto received = fraction_of(response->content_length(), std::move(progress));
    co_return co_await response->bytes(limit, std::move(received));
}

rt::Async<std::expected<bool, http::Error>> download_to(http::Client client, std::string url,
                                                        ChunkSink sink, ProgressSink progress,
                                                        std::size_t limit) {
    auto response = co_await client.get(std::move(url));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (auto error = response->status_error()) co_return std::unexpected(std::move(*error));

    auto received = fraction_of(response->content_length(), std::move(progress));
    std::size_t total = 0;
    for (;;) {
        auto chunk = co_await response->chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return true;
        total += (*chunk)->size();
        if (total > limit)
            co_return std::unexpected(http::Error::too_large(limit, response->url()));
        auto taken = sink(std::move(**chunk));
        if (!co_await std::move(taken)) co_return false;
        if (received) received(total);
    }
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
    return bytes::hex(digest);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::finish() {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &size);
    return bytes::hex(digest);
}

bool digest_text_matches(std::string_view actual, std::string_view digest) {
    if (actual.size() != digest.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        char c = digest[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != actual[i]) return false;
    }
    return true;
}

bool digest_matches(std::span<const std::uint8_t> bytes, std::string_view digest) {
    return digest_text_matches(sha256_hex(bytes), digest);
}

bool Image::is_corrupt(std::span<const std::uint8_t> bytes) const {
    return sha256 && !digest_matches(bytes, *sha256);
}

bool Download::is_corrupt(std::span<const std::uint8_t> bytes) const {
    return !digest_matches(bytes, sha256);
}

}  // namespace korvane::releases
