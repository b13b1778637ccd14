// The system's texts for the trust results this program can meet.

#include "korvane/sys/trust.hpp"

namespace korvane::sys {

// Gives fixed English texts, and an empty string for a status without a case, kTrustOk included.
// The Windows source defines the same function from system messages, so a program can link only
// one of the two.
std::string trust_status_text(std::uint32_t status) {
    switch (status) {
        case kTrustSubjectFormUnknown:
            return "The form specified for the subject is not one supported or known by the "
                   "specified trust provider.";
        case kTrustNoSignature:
            return "No signature was present in the subject.";
        case kTrustCertExpired:
            return "A required certificate is not within its validity period when verifying "
                   "against the current system clock or the timestamp in the signed file.";
        case kTrustUntrustedRoot:
            return "A certificate chain processed, but terminated in a root certificate which is "
                   "not trusted by the trust provider.";
        case kTrustChaining:
            return "A certificate chain could not be built to a trusted root authority.";
        // On Linux this is the fallback, for reports that match no known phrase and for a checker
        // that exits with 0 without reporting success.
        case kTrustFail:
            return "Generic trust failure.";
        case kTrustWrongUsage:
            return "The certificate is not valid for the requested usage.";
        // On Linux this also covers a checker that could not start, ran past its time limit or was
        // ended by a signal.
        case kTrustSystemError:
            return "A system-level error occurred while verifying trust.";
        case kTrustBadDigest:
            return "The digital signature of the object did not verify.";
        default:
            return "";
    }
}

}  // namespace korvane::sys
