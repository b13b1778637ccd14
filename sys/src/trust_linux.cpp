// The trust services on Linux: osslsigncode checks the signature against the code-signing roots,
// and OpenSSL reads the signer's name from the signature it extracts. Every doubt is a refusal.

#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "korvane/sys/text.hpp"
#include "korvane/sys/trust.hpp"
#include "process_linux.hpp"

namespace korvane::sys {

namespace {

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

bool has(const std::string& text, std::string_view needle) {
    return text.find(needle) != std::string::npos;
}

// What a failed verification means, read from the checker's report.
std::uint32_t refusal_status(const std::string& output) {
    if (has(output, "has no signature") || has(output, "No signature found") ||
        has(output, "Unable to extract existing signature")) {
        return kTrustNoSignature;
    }
    if (has(output, "unsupported input file type")) return kTrustSubjectFormUnknown;
    if (has(output, "MISMATCH")) return kTrustBadDigest;
    if (has(output, "certificate has expired") || has(output, "certificate is not yet valid")) {
        return kTrustCertExpired;
    }
    if (has(output, "unsupported certificate purpose")) return kTrustWrongUsage;
    if (has(output, "unable to get local issuer certificate") ||
        has(output, "self-signed certificate") || has(output, "self signed certificate")) {
        return kTrustUntrustedRoot;
    }
    if (has(output, "unable to get issuer certificate")) return kTrustChaining;
    return kTrustFail;
}

bool exited_ok(int wait_status) {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string utf8_of(const ASN1_STRING* value) {
    unsigned char* out = nullptr;
    const int n = ASN1_STRING_to_UTF8(&out, value);
    if (n < 0) return {};
    std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return text;
}

// The simple display name: the subject's first common name, else its first organizational unit,
// organization or e-mail address (in that order of preference), else the first e-mail address of
// the alternative names, else the subject's first attribute of any kind.
std::string simple_display_name(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
        const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (index >= 0) {
            return utf8_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        }
    }
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names != nullptr) {
        std::string email;
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name->type == GEN_EMAIL) {
                email = utf8_of(name->d.rfc822Name);
                break;
            }
        }
        GENERAL_NAMES_free(names);
        if (!email.empty()) return email;
    }
    if (X509_NAME_entry_count(subject) > 0) {
        return utf8_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0)));
    }
    return {};
}

// The name as the system call gives it: at most 255 UTF-16 units, a cut surrogate pair replaced.
std::optional<std::string> as_system_name(const std::string& name) {
    std::u16string units = utf8_to_utf16(name);
    if (units.size() > 255) units.resize(255);
    if (units.empty()) return std::nullopt;
    return utf16_to_utf8_lossy(units);
}

// The first signer's certificate of the DER signature.
std::optional<std::string> signer_name_of(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
    if (!p7 || !PKCS7_type_is_signed(p7.get())) return std::nullopt;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return std::nullopt;
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    STACK_OF(X509)* certs = p7->d.sign->cert;
    if (certs == nullptr) return std::nullopt;
    X509* cert = X509_find_by_issuer_and_serial(certs, signer->issuer_and_serial->issuer,
                                                signer->issuer_and_serial->serial);
    if (cert == nullptr) return std::nullopt;
    return as_system_name(simple_display_name(cert));
}

// Extracts the file's signature into a private folder and reads the signer's name from it.
std::optional<std::string> read_signer_name(const Options& options,
                                            const std::filesystem::path& file) {
    std::string folder =
        (std::filesystem::temp_directory_path() / "korvane-signature-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
    const std::filesystem::path signature = std::filesystem::path(folder) / "signature.der";
    auto extracted = detail::run_captured(
        options.osslsigncode,
        {"extract-signature", "-in", file.string(), "-out", signature.string()},
        options.trust_timeout);
    std::optional<std::string> name;
    if (extracted && exited_ok(extracted->wait_status)) {
        std::ifstream in(signature, std::ios::binary);
        const std::string der{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        name = signer_name_of(der);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return name;
}

}  // namespace

TrustVerdict check_trust(const Options& options, const std::filesystem::path& file) {
    const std::string roots =
        options.codesign_ca_file ? options.codesign_ca_file->string() : kSystemRoots;
    // No revocation check, as the trust call is made without one.
    auto verified = detail::run_captured(
        options.osslsigncode, {"verify", "-CAfile", roots, "-ignore-crl", "-in", file.string()},
        options.trust_timeout);
    if (!verified || WIFSIGNALED(verified->wait_status)) return TrustVerdict{kTrustSystemError, {}};
    const bool ok = exited_ok(verified->wait_status) &&
                    has(verified->output, "Signature verification: ok") &&
                    !has(verified->output, "Signature verification: failed");
    if (!ok) {
        return TrustVerdict{
            exited_ok(verified->wait_status) ? kTrustFail : refusal_status(verified->output), {}};
    }
    return TrustVerdict{kTrustOk, read_signer_name(options, file)};
}

}  // namespace korvane::sys
