#include "firmware_write.hpp"

#include <utility>

#include "korvane/client/system.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/releases/fetch.hpp"

namespace korvane::app {

namespace {
constexpr std::string_view kTarget = log::targets::kGuiUpdater;
}

rt::Async<std::expected<void, std::string>> install_firmware(const http::Client& client,
                                                             client::Transport& transport,
                                                             const releases::Release& release,
                                                             const PhaseSink& progress) {
    auto downloading = [&progress](float f) { progress(phase::Downloading{f}); };
    auto image = co_await releases::download_image(client, release.image, downloading);
    if (!image) co_return std::unexpected(image.error().text());

    progress(phase::Writing{0.0f});
    auto writing = [&progress](float f) { progress(phase::Writing{f}); };
    auto written = co_await client::write_firmware(transport, *image, release.image.hmac, writing);
    if (!written) co_return std::unexpected(written.error().text());

    progress(phase::Finalizing{});
    auto finalised = co_await client::finalise_update(transport);
    if (!finalised) co_return std::unexpected(finalised.error().text());
    co_return std::expected<void, std::string>{};
}

rt::Async<WriteOutcome> run_firmware_update(client::Transport transport, http::Client client,
                                            releases::Release release, PhaseSink progress,
                                            log::Span span) {
    auto entered = span.enter();
    auto result = co_await install_firmware(client, transport, release, progress);
    WriteOutcome outcome{std::move(transport), std::nullopt};
    if (result) {
        KLOG_INFO(kTarget, "Firmware update written");
    } else {
        KLOG_ERROR(kTarget, "Firmware update failed", {"error", result.error()});
        outcome.error = std::move(result.error());
    }
    co_return outcome;
}

}  // namespace korvane::app
