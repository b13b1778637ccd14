#pragma once
// Whether the system trusts a file's Authenticode signature, and who signed it.
//
// On Linux the stand-in runs `osslsigncode verify` against the code-signing roots, failing closed:
// a missing checker, a time-out, a crash or any output other than a verified signature is a
// refusal. The signer's name is then read from the extracted signature with OpenSSL, by the rules
// of the simple display name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "korvane/sys/options.hpp"

namespace korvane::sys {

// Result codes of the trust check, with Windows' meaning.
inline constexpr std::uint32_t kTrustOk = 0;
inline constexpr std::uint32_t kTrustSubjectFormUnknown = 0x800B0003;
inline constexpr std::uint32_t kTrustNoSignature = 0x800B0100;
inline constexpr std::uint32_t kTrustCertExpired = 0x800B0101;
inline constexpr std::uint32_t kTrustUntrustedRoot = 0x800B0109;
inline constexpr std::uint32_t kTrustChaining = 0x800B010A;
inline constexpr std::uint32_t kTrustFail = 0x800B010B;
inline constexpr std::uint32_t kTrustWrongUsage = 0x800B0110;
inline constexpr std::uint32_t kTrustSystemError = 0x80096001;
inline constexpr std::uint32_t kTrustBadDigest = 0x80096010;

struct TrustVerdict {
    std::uint32_t status = kTrustFail;  // 0: trusted
    // Only when trusted: the signer certificate's simple display name, at most 255 UTF-16 units;
    // none when it has no name.
    std::optional<std::string> signer_name;
};

// Blocks until the check is done. It opens the file by path and never changes it.
TrustVerdict check_trust(const Options& options, const std::filesystem::path& file);

// The system's message for a status, without trailing blanks and line breaks; empty when the
// system has none.
std::string trust_status_text(std::uint32_t status);

}  // namespace korvane::sys
