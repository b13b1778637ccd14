#pragma once
// One firmware step on an open device: download the release's image, check its digest, write it
// with PrepareUpdate and pipelined WriteUpdateBlock requests, and FinaliseUpdate. The task never
// restarts the device. Both device pages' update task writes its steps with it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/app/phases.hpp"
#include "korvane/client/transport.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "korvane/releases/manifest.hpp"

namespace korvane::app {

// Receives, in order: Downloading (after each chunk, when the length is announced), Writing 0.0,
// Writing after each acknowledged block (the last is 1.0), Finalizing. Nothing after a failure.
using PhaseSink = std::function<void(FirmwarePhase)>;

// The first failure's text (a download, digest or device request error), or success. Once `stop`
// (when given) is cancelled during the download, the step ends before anything is sent to the
// device, with kDownloadStopped.
rt::Async<std::expected<void, std::string>> install_firmware(const http::Client& client,
                                                             client::Transport& transport,
                                                             const releases::Release& release,
                                                             const PhaseSink& progress,
                                                             const rt::CancellationToken* stop);

inline constexpr std::string_view kDownloadStopped = "The download was stopped";

}  // namespace korvane::app
