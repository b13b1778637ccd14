/*
 * Carries out one firmware step as a coroutine: fetch the image, write it to the device, then
 * finalise. Each stage starts only after the one before succeeded, and the first error's text ends
 * the step. `stop` is looked at during the download alone, so a cancel that comes later does not
 * interrupt the writing.
 */
#include "firmware_write.hpp"

#include <utility>

#include "korvane/client/system.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/releases/fetch.hpp"

namespace korvane::app {

rt::Async<std::expected<void, std::string>> install_firmware(const http::Client& client,
                                                             client::Transport& transport,
                                                             const releases::Release& release,
                                                             const PhaseSink& progress,
                                                             const rt::CancellationToken* stop) {
    auto downloading = [&progress](float f) { progress(phase::Downloading{f}); };
    auto fetching = releases::download_image(client, release.image, downloading);
    // Empty until one of the two branches below fills it, with or without a stop token.
    std::optional<std::expected<http::Bytes, releases::FirmwareDownloadError>> fetched;
    if (stop) {
        auto first =
            co_await rt::first_of(std::move(fetching), stop->cancelled(), rt::Order::InOrder);
        // Index 1 is the cancellation, the second argument above; index 0 holds the download's own
        // result, which may still be an error.
        if (first.index() == 1) co_return std::unexpected(std::string(kDownloadStopped));
        fetched = std::move(std::get<0>(first));
    } else {
        fetched = co_await std::move(fetching);
    }
    auto& image = *fetched;
    if (!image) co_return std::unexpected(image.error().text());

    // Reported before the first block is acknowledged, so the page leaves the download phase at
    // once.
    progress(phase::Writing{0.0f});
    auto writing = [&progress](float f) { progress(phase::Writing{f}); };
    auto written = co_await client::write_firmware(transport, *image, release.image.hmac, writing);
    if (!written) co_return std::unexpected(written.error().text());

    progress(phase::Finalizing{});
    auto finalised = co_await client::finalise_update(transport);
    if (!finalised) co_return std::unexpected(finalised.error().text());
    co_return std::expected<void, std::string>{};
}

}  // namespace korvane::app
