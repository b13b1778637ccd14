#pragma once
// The install task of the Driver entity.

#include "korvane/app/driver.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/log_targets.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"

namespace korvane::app::detail {

inline constexpr std::string_view kDriverTarget = log::targets::kGuiDriver;

// Downloads the release's installer into a private folder, checks the stored file's digest and
// signature, runs Windows Installer on it and removes it; sends Downloading and Installing on
// `progress` and emits the outcome's event inside `span`, which it holds until it ends.
rt::Async<InstallOutcome> install_driver(DriverServices services, http::Client client,
                                         releases::DriverRelease release,
                                         rt::Sender<DriverStatus> progress, log::Span span);

}  // namespace korvane::app::detail
