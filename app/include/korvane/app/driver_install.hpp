#pragma once
// The steps of a driver install that can be told apart from the whole: the file-name rule for the
// version text, the installer's command, the signature decision and the exit-code table.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvane/app/driver.hpp"
#include "korvane/sys/options.hpp"

namespace korvane::app {

// Whether a version text may name the installer file: letters, digits, '.', '_', '+' and '-',
// not empty and not starting with a dot.
bool is_safe_version_text(std::string_view version);

// "Korvane-J2534-{version}.msi".
std::string installer_file_name(std::string_view version);

// The exit code of Windows Installer as an outcome: 0 done, 3010 done once Windows restarts,
// 1602 cancelled, any other code failed (as a signed number).
InstallOutcome outcome_of_exit_code(std::uint32_t code);

// Accepts a trusted signature whose signer is exactly `expected_signer`.
std::expected<void, SignatureError> verify_authenticode(const sys::Options& platform,
                                                        const std::filesystem::path& installer,
                                                        std::string_view expected_signer);

}  // namespace korvane::app
