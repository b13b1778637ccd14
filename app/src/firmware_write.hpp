#pragma once
// One firmware step on an open device: download the release's image, check its digest, write it
// with PrepareUpdate and pipelined WriteUpdateBlock requests, and FinaliseUpdate. The task never
// restarts the device. Used by the Device page's write task and by the update of all devices.

#include <functional>
#include <optional>
#include <string>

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

// The first failure's text (a download, digest or device request error), or success.
rt::Async<std::expected<void, std::string>> install_firmware(const http::Client& client,
                                                             client::Transport& transport,
                                                             const releases::Release& release,
                                                             const PhaseSink& progress);

struct WriteOutcome {
    std::optional<client::Transport> transport;  // always present once the task has ended
    std::optional<std::string> error;
};

// The Device page's task for one step, run inside `span` (which closes when the task ends): the
// step, then INFO "Firmware update written" or ERROR "Firmware update failed"; the link goes back
// with the outcome.
rt::Async<WriteOutcome> run_firmware_update(client::Transport transport, http::Client client,
                                            releases::Release release, PhaseSink progress,
                                            log::Span span);

}  // namespace korvane::app
