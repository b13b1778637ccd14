/*
 * Checks the verdicts on signed and unsigned packages: the status, the signer's name and the text
 * of a status. The packages come from one signing kit shared by the Trust suite, and options()
 * makes that kit's root the trusted one for each check. Accepted packages are compared by status
 * and name, while most refusals go through expect_refused(), which also demands that no name is
 * given. Cases that depend on the platform are compiled in or skipped at run time, since Windows,
 * wine and the checker program used elsewhere do not answer alike.
 */
#include "korvane/sys/trust.hpp"

#include <gtest/gtest.h>

#include <span>

#include "signing_kit.hpp"
#ifdef _WIN32
#include "windows_host.hpp"
#endif

namespace fs = std::filesystem;
namespace sys = korvane::sys;
using korvane::testing::SigningKit;
using korvane::testing::TempFolder;
using korvane::testing::write_program;

namespace {

class Trust : public ::testing::Test {
  protected:
    // One kit serves the whole suite, as making one generates two RSA keys, or on Windows takes a
    // lock and changes the machine's root store. Tests share its folder, so each uses package
    // names of its own.
    static void SetUpTestSuite() { kit_ = new SigningKit(); }
    static void TearDownTestSuite() {
        // Deleting the kit removes its folder and, on Windows, takes the root out of the store and
        // lets other test processes go on.
        delete kit_;
        kit_ = nullptr;
    }
    sys::Options options() const {
        sys::Options o;
        o.codesign_ca_file = kit_->roots();
        return o;
    }

    struct Refusal {
        const char* name;
        fs::path file;
        std::uint32_t status;
    };
    // A refused file must not name a signer, even when its signature holds a certificate with a
    // name; otherwise a caller could show a name nobody vouched for.
    void expect_refused(std::span<const Refusal> cases) const {
        for (const auto& c : cases) {
            const sys::TrustVerdict verdict = sys::check_trust(options(), c.file);
            EXPECT_EQ(verdict.status, c.status) << c.name;
            EXPECT_EQ(verdict.signer_name, std::nullopt) << c.name;
        }
    }
    static SigningKit* kit_;
};

SigningKit* Trust::kit_ = nullptr;

// Whether the checks run under wine, whose trust services check less than Windows' do.
bool under_wine() {
#ifdef _WIN32
    // The full qualification is needed: a plain under_wine() would call this function again
    // without end.
    return korvane::testing::under_wine();
#else
    return false;
#endif
}

}  // namespace

TEST_F(Trust, SignedPackagesAndTheirSigners) {
    const fs::path package = kit_->package("driver.msi", "the driver");
    // The subjects settle which attribute gives the name. A common name wins even when the
    // organisation stands before it, the unit wins over the organisation, and case and a trailing
    // blank are kept. With an empty subject the package is still trusted but has no name.
    const struct {
        const char* subject;
        std::optional<std::string> name;
        bool first_attribute = false;  // wine's name stops short of this rule: it gives none
    } cases[] = {
        {"/O=Korvane Test/CN=Halvorn", "Halvorn"},
        {"/CN=halvorn", "halvorn"},
        {"/CN=Halvorn ", "Halvorn "},
        {"/C=NO/O=Halvorn AS/OU=Drivers", "Drivers"},  // no common name: the unit comes first
        {"/C=NO/O=Halvorn AS", "Halvorn AS"},
        {"/C=NO", "NO", true},  // none of the named kinds: the first attribute
        {"/", std::nullopt},
    };
    for (const auto& c : cases) {
        const sys::TrustVerdict verdict =
            sys::check_trust(options(), kit_->sign(package, c.subject));
        EXPECT_EQ(verdict.status, sys::kTrustOk) << c.subject;
        // Under wine only the marked case changes, from "NO" to no name; the status must be the
        // same everywhere.
        EXPECT_EQ(verdict.signer_name, c.first_attribute && under_wine() ? std::nullopt : c.name)
            << c.subject;
    }
}

TEST_F(Trust, Refusals) {
    const fs::path package = kit_->package("refused.msi", "the driver");
    TempFolder folder;
    // A script's text under an installer's file name: the content has to decide, not the
    // extension.
    write_program(folder / "not-a-package.msi", "#!/bin/sh\n");
    const Refusal cases[] = {
        {"unsigned", package, sys::kTrustNoSignature},
        {"not a package", folder / "not-a-package.msi", sys::kTrustSubjectFormUnknown},
#ifndef _WIN32
        {"missing", folder / "missing.msi", sys::kTrustSubjectFormUnknown},
#endif
    };
    expect_refused(cases);
#ifdef _WIN32
    // The system's own status for a file that is not there (under wine ERROR_FILE_NOT_FOUND).
    EXPECT_NE(sys::check_trust(options(), folder / "missing.msi").status, sys::kTrustOk);
#endif
}

TEST_F(Trust, RefusalsOfTheDigestAndTheChain) {
    if (under_wine()) {
        GTEST_SKIP() << "wine's trust provider checks neither the digest nor the chain of a "
                        "package: a package changed after signing and one signed under a root "
                        "nobody trusts both verify";
    }
    const fs::path package = kit_->package("chain.msi", "the driver");
    const fs::path signed_package = kit_->sign(package, "/CN=Halvorn");
    // Each case breaks one thing. The first keeps the trusted chain and changes the payload; the
    // second keeps the payload and the subject and changes only the issuer.
    const Refusal cases[] = {
        {"changed after signing", kit_->tamper(signed_package), sys::kTrustBadDigest},
        {"signed under a foreign root", kit_->sign(package, "/CN=Halvorn", true),
         sys::kTrustUntrustedRoot},
    };
    expect_refused(cases);
#ifndef _WIN32
    // Default options leave out the kit's root file, so the same kind of signature that passes in
    // the first test is refused here.
    EXPECT_EQ(sys::check_trust(sys::Options{}, signed_package).status, sys::kTrustUntrustedRoot)
        << "the system's roots do not hold the test root";
#endif
}

#ifndef _WIN32
// The stand-in's checker is a program of its own, which may fail in ways of its own.
TEST_F(Trust, ACheckerThatFailsIsARefusal) {
    // The package itself is properly signed, so a refusal below can come only from the checker.
    const fs::path signed_package = kit_->sign(kit_->package("c.msi", "x"), "/CN=Halvorn");
    TempFolder folder;
    const struct {
        const char* name;
        std::string script;  // empty: no checker at all
        std::uint32_t status;
    } cases[] = {
        {"missing", "", sys::kTrustSystemError},
        {"crashes", "#!/bin/sh\nkill -SEGV $$\n", sys::kTrustSystemError},
        {"hangs", "#!/bin/sh\nexec sleep 30\n", sys::kTrustSystemError},
        {"says ok but fails", "#!/bin/sh\necho 'Signature verification: ok'\nexit 1\n",
         sys::kTrustFail},
        {"succeeds saying nothing", "#!/bin/sh\nexit 0\n", sys::kTrustFail},
    };
    // The last two cases show that a pass needs both the "ok" line and exit status 0, as either
    // one alone gives kTrustFail. A checker that is absent, crashes or runs past the time limit
    // gives kTrustSystemError instead.
    for (const auto& c : cases) {
        sys::Options o = options();
        o.osslsigncode = folder / c.name;
        // Far below the 30 seconds the hanging script sleeps, so that case ends by the limit and
        // not by the script's own exit. The script uses exec, which makes the sleep the started
        // process itself and not a child of a shell.
        o.trust_timeout = std::chrono::milliseconds(500);
        if (!c.script.empty()) write_program(o.osslsigncode, c.script);
        EXPECT_EQ(sys::check_trust(o, signed_package).status, c.status) << c.name;
    }
}

#endif

TEST(TrustText, MessagesOfTheStatuses) {
    if (under_wine()) {
        GTEST_SKIP() << "wine's messages for the trust statuses are its own, or missing ("
                     << sys::trust_status_text(sys::kTrustNoSignature) << ")";
    }
    // The comparison is exact, so a line break left at the end of the system's message would fail
    // it.
    EXPECT_EQ(sys::trust_status_text(sys::kTrustNoSignature),
              "No signature was present in the subject.");
    EXPECT_EQ(sys::trust_status_text(sys::kTrustBadDigest),
              "The digital signature of the object did not verify.");
}

// Needs no skip under wine: an unknown status gives an empty string there too, and callers can
// test for that.
TEST(TrustText, AStatusWithoutAMessageHasNoText) {
    EXPECT_EQ(sys::trust_status_text(0x12345678), "");
}
