/*
 * These tests drive app::Driver from a published release to the end of an install and judge it by
 * what the page shows, what the log records and what the installer leaves on disk. A local bucket
 * serves the manifest and the package, the lab's prefix stands for the registry, and FakeUi holds
 * the callbacks posted to the page until a test drains them. Creating a driver starts a check at
 * once, so a test publishes first and sets the installed version before calling driver(). Most
 * tests then wait for the status to settle, install what the page offers and look at the page
 * again. A successful install is followed by a new check, so the final page reflects the registry
 * and not just the installer's answer.
 */
#include "korvane/app/driver.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "windows_host.hpp"
#else
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include <atomic>
#include <fstream>
#include <iterator>

#include "driver_lab.hpp"
#include "fake_ui.hpp"
#include "korvane/app/config.hpp"
#include "korvane/app/driver_install.hpp"
#include "korvane/app/driver_view.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/releases/fetch.hpp"
#include "korvane/sys/trust.hpp"
#include "user_folders.hpp"

namespace app = korvane::app;
namespace fs = std::filesystem;
namespace klog = korvane::log;
namespace releases = korvane::releases;
namespace rt = korvane::rt;
using korvane::testing::FakeUi;
using korvane::testing::Gate;
using Kind = app::DriverPageView::Kind;

namespace {

using korvane::testing::read_file;
using korvane::testing::sha256_of;

// Off Windows the answer is false, so expectations that branch on it take the plain Windows texts
// there.
bool under_wine() {
#ifdef _WIN32
    return korvane::testing::under_wine();
#else
    return false;
#endif
}

// A path of this system's form for the program's own.
fs::path program_path(std::string_view windows, std::string_view posix) {
#ifdef _WIN32
    (void)posix;
    return fs::path(windows);
#else
    (void)windows;
    return fs::path(posix);
#endif
}

// Joins the googletest fixture with the lab of the same name and adds the page's queue and a
// runtime. The derived members are destroyed before the lab base, so the runtime goes before the
// bucket and folders it was using.
class DriverLab : public ::testing::Test, public korvane::testing::DriverLab {
  protected:
    void SetUp() override {
        // The lab's packages register a test driver where the real one is registered, and run
        // the machine's own Windows Installer: on Windows only in the tests' own wine prefix.
#ifdef _WIN32
        if (!under_wine()) {
            // A skip raised in SetUp also keeps the test body from running, so nothing is
            // registered on a real Windows machine.
            GTEST_SKIP() << "the driver lab installs only under wine, never into a Windows "
                            "machine's own registry";
        }
#endif
    }

    // The bucket has to be up before create(), which starts the first check straight away.
    // Whatever that check should find must be in place before this call.
    std::shared_ptr<app::Driver> driver() {
        start_bucket();
        return app::Driver::create(*runtime_, ui_, bucket_.client(), services());
    }

    // Polls, running what was posted to the page meanwhile, for things that post nothing.
    bool eventually(const std::function<bool()>& done) {
        // With a sleep of 1 ms a round, the wait lasts at least 20 seconds before it gives up. The
        // queue is drained before the condition is tested, so a state set by a posted callback is
        // seen in the same round.
        for (int i = 0; i < 20000; ++i) {
            ui_->drain();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One more look, for something that came true during the last sleep.
        return done();
    }

    // Ready and Failed are the resting states. A status such as Checking or Downloading means that
    // work is still under way.
    static bool settled(const app::Driver& d) {
        return std::holds_alternative<app::DriverStatus::Ready>(d.status().value) ||
               std::holds_alternative<app::DriverStatus::Failed>(d.status().value);
    }
    // An ASSERT returns from this helper alone: after a timeout the test is marked as failed, but
    // the caller's next lines still run.
    void wait_settled(const app::Driver& d) {
        ASSERT_TRUE(ui_->run_until([&] { return settled(d); }));
    }

    // Installs what the page offers and waits for the end; the kinds of page drawn meanwhile.
    std::vector<Kind> install(app::Driver& d) {
        const auto view = app::driver_page_view(d);
        // googletest's ASSERT macros need a function that returns void, so this one can only use
        // EXPECT.
        EXPECT_TRUE(view.install_release.has_value()) << view.action.label;
        std::vector<Kind> seen;
        // The handle has to stay alive until the wait below ends, and it is declared after the
        // vector its callback fills so that it goes first.
        auto watch = d.observe([&] { seen.push_back(app::driver_page_view(d).kind); });
        d.install(*view.install_release);
        // A success passes through a further check, so both the status and the last page drawn
        // must be past Checking. The test for an empty vector also guards the call to back().
        EXPECT_TRUE(ui_->run_until(
            [&] { return settled(d) && !seen.empty() && seen.back() != Kind::Checking; }));
        return seen;
    }

    // Shared, because the drivers are given it as well; callbacks run on the test's thread when
    // the test drains it.
    std::shared_ptr<FakeUi> ui_ = std::make_shared<FakeUi>();
    // Held by pointer so that a test can shut the runtime down in the middle of an install.
    std::unique_ptr<rt::Runtime> runtime_ =
        std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 2});
};

}  // namespace

// Pins three different answers: no key is NotInstalled, a key whose Version is missing or is not
// readable text is Unversioned, and readable text is a Version, even when it is empty.
TEST_F(DriverLab, TheInstalledDriverFromTheRegistry) {
    const struct {
        const char* name;
        // One value line in the syntax of a registry file; none means that the key itself is
        // absent. The case with several terminators has twelve bytes, the last six of them zero,
        // and must read as 1.2 with none of the zeros kept. Three bytes cannot form whole two-byte
        // characters, so the odd count gives no version.
        std::optional<std::string> line;
        // Puts the key in the 32-bit view alone, which the reader must consult as well.
        bool wow32;
        app::InstalledDriver expected;
    } cases[] = {
        {"no key", std::nullopt, false, {app::InstalledDriver::NotInstalled{}}},
        {"64-bit view", "\"Version\"=\"1.2.0\"", false, {app::InstalledDriver::Version{"1.2.0"}}},
        {"only the 32-bit view",
         "\"Version\"=\"1.1.0\"",
         true,
         {app::InstalledDriver::Version{"1.1.0"}}},
        {"empty version", "\"Version\"=\"\"", false, {app::InstalledDriver::Version{""}}},
        {"expandable, not expanded",
         "\"Version\"=str(2):\"%VER%\"",
         false,
         {app::InstalledDriver::Version{"%VER%"}}},
        {"several terminators",
         "\"Version\"=hex(1):31,00,2e,00,32,00,00,00,00,00,00,00",
         false,
         {app::InstalledDriver::Version{"1.2"}}},
        {"a number", "\"Version\"=dword:00010002", false, {app::InstalledDriver::Unversioned{}}},
        {"binary", "\"Version\"=hex:31,00,00,00", false, {app::InstalledDriver::Unversioned{}}},
        {"unpaired surrogate",
         "\"Version\"=hex(1):31,00,00,d8,00,00",
         false,
         {app::InstalledDriver::Unversioned{}}},
        {"odd byte count",
         "\"Version\"=hex(1):31,00,32",
         false,
         {app::InstalledDriver::Unversioned{}}},
        {"value missing", "\"Other\"=\"1.2.0\"", false, {app::InstalledDriver::Unversioned{}}},
    };
    for (const auto& c : cases) {
        set_installed(c.line, c.wow32);
        korvane::sys::Options options;
        // Points the reader at the lab's prefix, where set_installed has just written the case.
        options.wineprefix = prefix();
        EXPECT_EQ(app::read_installed_driver(options), c.expected) << c.name;
    }
}

TEST_F(DriverLab, ChecksThePublishedDriver) {
    publish("1.3.0", signed_package(), std::nullopt, "Fixes");
    set_installed("\"Version\"=\"1.2.0\"");
    auto d = driver();
    // Tested before anything is drained: the status is Checking as soon as create() returns.
    EXPECT_TRUE(std::holds_alternative<app::DriverStatus::Checking>(d->status().value));
    EXPECT_EQ(app::driver_page_view(*d).busy_text, "Checking for the driver...");
    wait_settled(*d);
    const auto view = app::driver_page_view(*d);
    ASSERT_EQ(view.kind, Kind::Ready);
    EXPECT_EQ(view.installed_line, "Version 1.2.0 installed");
    EXPECT_EQ(view.action, (app::ButtonView{"install-driver", "Update to 1.3.0"}));
    ASSERT_TRUE(view.notes.has_value());
    EXPECT_EQ(view.notes->title, "J2534 Driver 1.3.0");
    EXPECT_EQ(view.notes->notes, "Fixes");

    // The installed version now equals the published one, so after the next check the button
    // changes from an update to 1.3.0 into a plain new check.
    set_installed("\"Version\"=\"1.3.0\"");
    d->check();
    EXPECT_TRUE(std::holds_alternative<app::DriverStatus::Checking>(d->status().value));
    wait_settled(*d);
    EXPECT_EQ(d->installed(), (app::InstalledDriver{app::InstalledDriver::Version{"1.3.0"}}))
        << "a check reads the registry again";
    EXPECT_EQ(app::driver_page_view(*d).action, (app::ButtonView{"check-driver", "Check Again"}));
}

// The registry is read on the runtime's blocking pool, not on the GUI thread: what it says
// arrives with the check's answer, through the GUI thread's queue.
TEST_F(DriverLab, TheRegistryIsReadOffTheGuiThread) {
    publish("1.3.0", signed_package());
    set_installed("\"Version\"=\"1.2.0\"");
    auto d = driver();
    // Nothing has been drained yet, so the driver still holds the default value although the
    // registry already says 1.2.0.
    EXPECT_EQ(d->installed(), app::InstalledDriver{}) << "read on the GUI thread";
    wait_settled(*d);
    EXPECT_EQ(d->installed(), (app::InstalledDriver{app::InstalledDriver::Version{"1.2.0"}}));

#ifndef _WIN32
    // A pipe in place of system.reg is not waited on: no driver is installed.
    fs::remove(prefix() / "system.reg");
    // Opening a FIFO for reading normally blocks until a writer appears, and nothing writes here.
    // A reader that opened it like a plain file would keep the check from settling.
    ASSERT_EQ(::mkfifo((prefix() / "system.reg").c_str(), 0600), 0);
    d->check();
    wait_settled(*d);
    EXPECT_EQ(d->installed(), app::InstalledDriver{});
    EXPECT_EQ(app::driver_page_view(*d).installed_line, "Not installed");
#endif
}

// Sets apart a bucket without a manifest, which is a normal Ready page with a note, from a server
// error and from a manifest this app cannot read, which both end in Failed.
TEST_F(DriverLab, NothingPublishedAndCheckFailures) {
    auto d = driver();
    wait_settled(*d);
    auto view = app::driver_page_view(*d);
    ASSERT_EQ(view.kind, Kind::Ready);
    EXPECT_EQ(view.installed_line, "Not installed");
    EXPECT_EQ(view.note, "No driver has been published yet.");

    // Opened after the first check has settled, so the single warning counted below belongs to the
    // failing check.
    klog::ScopedCapture capture;
    bucket_.put("/korvane-j2534/latest.json", "oops", 500);
    d->check();
    wait_settled(*d);
    view = app::driver_page_view(*d);
    ASSERT_EQ(view.kind, Kind::Failed);
    // The same text must reach the user and the log: it follows the page's prefix and is also the
    // error field of the warning.
    const std::string cause = "HTTP status server error (500 Internal Server Error) for url (" +
                              bucket_.url("/korvane-j2534/latest.json") + ")";
    EXPECT_EQ(view.failure_line, "\u2717 Could not check for the driver: " + cause);
    auto warnings = capture->records_with("Could not check for the driver");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, klog::Level::Warn);
    EXPECT_EQ(warnings[0].target, "korvane_gui::driver");
    EXPECT_EQ(warnings[0].field_text("error"), cause);

    // This time the request succeeds and the refusal comes from the content: the manifest that
    // another test here writes by hand has schemaVersion 1.
    bucket_.put("/korvane-j2534/latest.json", R"({"schemaVersion":2})");
    d->check();
    wait_settled(*d);
    EXPECT_EQ(app::driver_page_view(*d).failure_line,
              "\u2717 Could not check for the driver: The manifest needs a newer version of the "
              "Korvane app");
}

TEST_F(DriverLab, TheWholeInstall) {
    publish("1.3.0", signed_package());
    klog::ScopedCapture capture;
    auto d = driver();
    wait_settled(*d);
    ASSERT_EQ(app::driver_page_view(*d).action.label, "Install 1.3.0");

    const auto seen = install(*d);
    // The least a successful install can draw is Downloading, Installing, Checking and Ready.
    // Progress may repeat Downloading, which is why Installing is searched for and the end is
    // counted from the back.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front(), Kind::Downloading);
    EXPECT_NE(std::find(seen.begin(), seen.end(), Kind::Installing), seen.end());
    EXPECT_EQ(seen[seen.size() - 2], Kind::Checking) << "a new check follows the install";
    EXPECT_EQ(seen.back(), Kind::Ready);

    const auto view = app::driver_page_view(*d);
    EXPECT_EQ(view.installed_line, "Version 1.3.0 installed");
    EXPECT_EQ(view.action, (app::ButtonView{"check-driver", "Check Again"}));
    EXPECT_EQ(view.note,
              "Lets J2534 apps, such as tuning and diagnostic software, use the Korvane.");
    EXPECT_FALSE(d->restart_needed());

    const auto arguments = recorded_arguments();
    const fs::path installer = recorded_package();
    EXPECT_EQ(installer.filename(), "Korvane-J2534-1.3.0.msi");
    // Two levels up is the temporary folder, so the package lay in a subfolder made for it and not
    // directly among other files.
    EXPECT_EQ(installer.parent_path().parent_path(), temp()) << "a private folder of its own";
#ifdef _WIN32
    // What the package got from the command line: the property, no restart (wine's installer
    // leaves REBOOT unset), and the basic interface of /passive.
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[1], "C:\\Program Files\\Korvane\\korvane.exe");
    EXPECT_EQ(arguments[2], under_wine() ? "" : "ReallySuppress");
    EXPECT_EQ(arguments[3], "3");  // INSTALLUILEVEL_BASIC
#else
    ASSERT_EQ(arguments.size(), 5u);
    EXPECT_EQ(arguments[0], "/i");
    EXPECT_EQ(arguments[2], "/passive");
    EXPECT_EQ(arguments[3], "/norestart");
    // The quotes are part of the argument: they keep a path with blanks together as one property
    // value.
    EXPECT_EQ(arguments[4], "CONFIGAPP=\"/opt/korvane/korvane\"");
#endif
    EXPECT_EQ(read_file(copy()), read_file(signed_package()))
        << "the installer ran the checked package";
    EXPECT_TRUE(temp_entries().empty()) << "the installer and its folder are removed";

    const auto spans = capture->spans();
    auto span = std::find_if(spans.begin(), spans.end(),
                             [](const auto& s) { return s.name == "driver_install"; });
    ASSERT_NE(span, spans.end());
    EXPECT_EQ(span->target, "korvane_gui::driver");
    // No driver was installed beforehand, so the span starts from "none"; the target is the
    // published version.
    EXPECT_EQ(span->fields,
              (klog::Fields{{"from", std::string("none")}, {"to", std::string("1.3.0")}}));
    auto done = capture->records_with("Driver installed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, klog::Level::Info);
    // Ties the closing record to the install's span, so that the from and to versions can be found
    // from it.
    EXPECT_EQ(done[0].span_id, span->id);
}

// Checks the mapping from exit code to outcome on its own first, and then what the page, the log
// and the restart flag make of it in real runs.
TEST_F(DriverLab, TheExitCodeTable) {
    const struct {
        // Exit codes arrive unsigned, but errors show them signed: 4294967295 becomes -1 and
        // 2147483648 becomes INT32_MIN, while 2147483647 is the largest that stays as it is.
        std::uint32_t code;
        // The value of a success says whether Windows must restart: false for 0 and true for 3010.
        app::InstallOutcome outcome;
    } table[] = {
        {0, false},
        {3010, true},
        {1602, std::unexpected(app::InstallError{app::InstallError::Cancelled{}})},
        {1603, std::unexpected(app::InstallError{app::InstallError::Failed{1603}})},
        {2147483647u, std::unexpected(app::InstallError{app::InstallError::Failed{2147483647}})},
        {4294967295u, std::unexpected(app::InstallError{app::InstallError::Failed{-1}})},
        {2147483648u, std::unexpected(app::InstallError{app::InstallError::Failed{INT32_MIN}})},
    };
    for (const auto& t : table) {
        const auto outcome = app::outcome_of_exit_code(t.code);
        // An ASSERT, because the branches below read the value or the error of both sides and need
        // them to agree on which one is there.
        ASSERT_EQ(outcome.has_value(), t.outcome.has_value()) << t.code;
        if (outcome) {
            EXPECT_EQ(*outcome, *t.outcome) << t.code;
        } else {
            EXPECT_EQ(outcome.error().text(), t.outcome.error().text()) << t.code;
        }
    }

    publish("1.3.0", signed_package());
    struct Run {
        // Off Windows this is the Windows code modulo 256: 3010 - 11 * 256 = 194, 1602 - 6 * 256 =
        // 66 and 1603 - 6 * 256 = 67. The failure text therefore names error 67.
        int status;
        std::string page;  // the failure line, or the note after the new check
        const char* event;
        klog::Level level;
        // Depends on the runs before it: off Windows, 194 sets the flag, 66 and 67 leave it set,
        // and 0 clears it. Reordering the rows changes what is expected here.
        bool restart;
    };
#ifdef _WIN32
    // The same through the Windows Installer, whose package's custom action fails the install
    // or lets it go on. wine's installer fails with 1627 where Windows' does with 1603; neither
    // a restart (3010) nor a cancel (1602) comes from a custom action's program.
    const int failed = under_wine() ? 1627 : 1603;
    const Run runs[] = {
        {7,
         fmt::format("\u2717 Could not install the driver: the installer failed with error {}",
                     failed),
         "Driver install failed", klog::Level::Error, false},
        {0, "Lets J2534 apps, such as tuning and diagnostic software, use the Korvane.",
         "Driver installed", klog::Level::Info, false},
    };
#else
    // The same through the stand-in installer, whose exit status carries the low 8 bits.
    const Run runs[] = {
        {194, "Restart Windows to finish installing the driver.",
         "Driver installed, once Windows restarts", klog::Level::Info, true},
        {66, "\u2717 Could not install the driver: the installation was cancelled",
         "Driver install cancelled", klog::Level::Info, true},
        {67, "\u2717 Could not install the driver: the installer failed with error 67",
         "Driver install failed", klog::Level::Error, true},
        {0, "Lets J2534 apps, such as tuning and diagnostic software, use the Korvane.",
         "Driver installed", klog::Level::Info, false},
    };
#endif
    // One driver serves the whole series, because the restart flag has to carry over from one run
    // to the next.
    auto d = driver();
    for (const auto& r : runs) {
        // Without this, the 1.3.0 left by a successful run would make the page offer a new check
        // instead of an install.
        set_installed(std::nullopt);
        // A version is handed over just for the statuses that count as success, 0 and 194; the
        // other runs get an empty one.
        install_program(r.status, r.status == 0 || r.status == 194 ? "1.3.0" : "");
        fs::remove(record());
        d->check();
        wait_settled(*d);
        // Starts after the check, so that the events counted are those of this install and of the
        // check that may follow it.
        klog::ScopedCapture capture;
        install(*d);
        const auto view = app::driver_page_view(*d);
        EXPECT_EQ(view.kind == Kind::Failed ? view.failure_line : view.note, r.page) << r.status;
        const auto events = capture->records_with(r.event);
        ASSERT_EQ(events.size(), 1u) << r.event;
        EXPECT_EQ(events[0].level, r.level);
        EXPECT_EQ(d->restart_needed(), r.restart) << "kept by a failure, cleared by a success";
        EXPECT_TRUE(temp_entries().empty());
    }
}

// Takes one driver through a series of releases that must be refused. Each time the page and the
// log must give the same reason, the installer must not have run and the temporary folder must be
// empty.
TEST_F(DriverLab, EachRefusalWithItsText) {
    const fs::path unsigned_package = kit().package("unsigned.msi", "the J2534 driver");
    const std::string untrusted = "Windows does not trust the download's signature: ";
    struct Case {
        const char* name;
        fs::path package;
        std::optional<std::string> digest;  // none: the package's own
        std::string version;
        std::string text;
    };
    // wine's trust provider has messages of its own for its statuses (or none), and checks
    // neither the digest nor the chain of a package: there a changed package and a foreign root
    // verify, and sys_trust_test holds what Windows says of them.
    auto trust_text = [&](std::uint32_t status, std::string windows) {
        // The prefix is the app's own; what follows comes from the system's trust check and so
        // depends on whether this is wine.
        return untrusted + (under_wine() ? korvane::sys::trust_status_text(status) : windows);
    };
    std::vector<Case> cases = {
        {"unsigned", unsigned_package, std::nullopt, "1.3.0",
         trust_text(korvane::sys::kTrustNoSignature, "No signature was present in the subject.")},
        {"the signer in another case", kit().sign(package(), "/CN=halvorn"), std::nullopt, "1.3.0",
         "The download is signed by halvorn, not Halvorn"},
        {"the signer with a trailing blank", kit().sign(package(), "/CN=Halvorn "), std::nullopt,
         "1.3.0", "The download is signed by Halvorn , not Halvorn"},
        {"a certificate without a name", kit().sign(package(), "/"), std::nullopt, "1.3.0",
         "The download's certificate has no name"},
        {"a digest mismatch", signed_package(), std::string(64, '0'), "1.3.0",
         "The download is corrupt (SHA-256 mismatch)"},
        {"a version that climbs out", signed_package(), std::nullopt, "../../1.3.0",
         "could not save the installer: the release's version is not a safe file name"},
        {"a version with a slash", signed_package(), std::nullopt, "1.3/0",
         "could not save the installer: the release's version is not a safe file name"},
        {"a hidden version", signed_package(), std::nullopt, ".1.3.0",
         "could not save the installer: the release's version is not a safe file name"},
        {"a version with a blank", signed_package(), std::nullopt, "1.3.0 beta",
         "could not save the installer: the release's version is not a safe file name"},
    };
    if (!under_wine()) {
        cases.push_back({"changed after signing", kit().tamper(signed_package()), std::nullopt,
                         "1.3.0",
                         untrusted + "The digital signature of the object did not verify."});
        cases.push_back(
            {"a foreign root", kit().sign(package(), "/CN=Halvorn", true), std::nullopt, "1.3.0",
             untrusted + "A certificate chain processed, but terminated in a root certificate "
                         "which is not trusted by the trust provider."});
    }
    auto d = driver();
    for (const auto& c : cases) {
        publish(c.version, c.package, c.digest);
        d->check();
        wait_settled(*d);
        // Remembered so that the count after the install can show whether the package was
        // requested again.
        const auto requests = bucket_.requests(kInstallerPath);
        klog::ScopedCapture capture;
        install(*d);
        const auto view = app::driver_page_view(*d);
        EXPECT_EQ(view.failure_line, "\u2717 Could not install the driver: " + c.text) << c.name;
        EXPECT_EQ(view.retry.id, "driver-retry");
        // The record exists once an installer has run. No case in the loop gets that far, so it
        // does not need removing between cases.
        EXPECT_FALSE(fs::exists(record())) << c.name << ": the installer ran";
        EXPECT_TRUE(temp_entries().empty()) << c.name << ": something was left behind";
        auto failures = capture->records_with("Driver install failed");
        ASSERT_EQ(failures.size(), 1u) << c.name;
        EXPECT_EQ(failures[0].field_text("error"), c.text);
        // The cases with another version are refused for their name alone, and that must happen
        // before the download, not when the file is saved.
        if (c.version != "1.3.0") {
            EXPECT_EQ(bucket_.requests(kInstallerPath), requests) << "nothing was downloaded";
        }
    }
    // The published version is a safe name for the file: the install goes through.
    publish("1.3.0+build_7-rc", signed_package());
    d->check();
    wait_settled(*d);
    install(*d);
    // The page shows what the package registered, 1.3.0, while the longer published version
    // appears in the file name.
    EXPECT_EQ(app::driver_page_view(*d).installed_line, "Version 1.3.0 installed");
    EXPECT_EQ(recorded_package().filename(), "Korvane-J2534-1.3.0+build_7-rc.msi");
}

// The program's path is passed to the installer as a property. A path that cannot be quoted, or
// that cannot be found, costs a warning and the property, but not the install.
TEST_F(DriverLab, TheProgramsPathAndTheInstallersCommandLine) {
    publish("1.3.0", signed_package());
    const struct {
        const char* name;
        // Either the program's path or the reason why it could not be found. In the second case a
        // quote inside the path would end the quoted value early, and the rest would be read as
        // further installer options.
        std::expected<fs::path, std::string> own;
        std::optional<std::string> configapp;  // none: left out
        const char* warning;
    } cases[] = {
        {"a path with blanks",
         program_path("C:\\Program Files\\Korvane app\\bin\\korvane.exe",
                      "/opt/Korvane app/bin/korvane"),
#ifdef _WIN32
         "C:\\Program Files\\Korvane app\\bin\\korvane.exe",  // the property's value
#else
         "CONFIGAPP=\"/opt/Korvane app/bin/korvane\"",
#endif
         nullptr},
        {"a path with a quote",
         program_path("C:\\x\" /qn TARGETDIR=\"C:\\evil\\korvane.exe",
                      "/opt/x\" /qn TARGETDIR=\"/evil/korvane"),
         std::nullopt, "Could not register this app with the driver"},
        {"no path", std::unexpected(std::string("No such file or directory")), std::nullopt,
         "Could not find this app to register it with the driver"},
    };
    // A blank in the folder's name also tests the quoting of the package's own path, not just the
    // property's.
    fs::create_directory(temp_ / "a temp folder");
    // This call brings up the bucket, which the drivers created in the loop reach through the same
    // client.
    auto d = driver();
    for (const auto& c : cases) {
        // Set before services() is called, so that the driver of this round is created with this
        // case's path.
        own_ = c.own;
        auto blank_temp = services();
        // The folder is captured by value, so the function does not depend on the loop's or the
        // fixture's variables.
        blank_temp.temp_folder =
            [folder = temp_ / "a temp folder"]() -> std::expected<fs::path, std::string> {
            return folder;
        };
        auto driver = app::Driver::create(*runtime_, ui_, bucket_.client(), blank_temp);
        wait_settled(*driver);
        klog::ScopedCapture capture;
        install(*driver);
        const auto arguments = recorded_arguments();
        ASSERT_GE(arguments.size(), 4u) << c.name;
        EXPECT_TRUE(recorded_package().string().starts_with((temp_ / "a temp folder").string()))
            << recorded_package();
#ifdef _WIN32
        EXPECT_EQ(arguments[1], c.configapp.value_or("")) << c.name;  // left out: unset
#else
        if (c.configapp) {
            ASSERT_EQ(arguments.size(), 5u) << c.name;
            EXPECT_EQ(arguments[4], *c.configapp);
        } else {
            // Four arguments are the command line without the property: it is left out altogether,
            // not passed empty.
            EXPECT_EQ(arguments.size(), 4u) << c.name;
        }
#endif
        if (c.warning) {
            auto warnings = capture->records_with(c.warning);
            ASSERT_EQ(warnings.size(), 1u) << c.name;
            EXPECT_EQ(warnings[0].level, klog::Level::Warn);
        }
        EXPECT_EQ(app::driver_page_view(*driver).installed_line, "Version 1.3.0 installed")
            << "the install goes on without the property";
        // The next round needs a record of its own, and a prefix without a driver so that the page
        // offers the install again.
        fs::remove(record());
        set_installed(std::nullopt);
    }
}

TEST_F(DriverLab, DownloadFailuresAndProgress) {
    publish("1.3.0", signed_package());
    // Must follow publish(), which sets up the package at this path: the manifest stays valid and
    // just the download fails.
    bucket_.put(kInstallerPath, "gone", 404);
    auto d = driver();
    wait_settled(*d);
    install(*d);
    EXPECT_EQ(app::driver_page_view(*d).failure_line,
              "\u2717 Could not install the driver: HTTP status client error (404 Not Found) for "
              "url (" +
                  bucket_.url(kInstallerPath) + ")");
    EXPECT_TRUE(temp_entries().empty());

    // Puts the package back in place of the 404; the check that follows takes the page out of
    // Failed.
    publish("1.3.0", signed_package());
    d->check();
    wait_settled(*d);
    std::vector<float> fractions;
    // A second observer beside the one inside install(): this one collects the fractions while the
    // other records the kinds of page.
    auto watch = d->observe([&] {
        if (const auto* p = std::get_if<app::DriverStatus::Downloading>(&d->status().value)) {
            fractions.push_back(p->fraction);
        }
    });
    install(*d);
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.front(), 0.0f);
    EXPECT_EQ(fractions.back(), 1.0f);
    // Equal neighbours are allowed, so the same progress may be reported twice, but it may not go
    // backwards.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

// Two checks overlap and the older one answers last, in the middle of an install. Its result must
// be dropped, or the page would offer the install a second time while the first still runs.
TEST_F(DriverLab, AStaleCheckNeverResetsARunningInstall) {
    // The next manifest request waits for `release_check`; the installer waits for `release_msi`.
    Gate release_check, release_msi;
    // Atomic, because the bucket's handlers run on the server's threads while the test reads and
    // sets these.
    std::atomic<int> manifest_requests{0};
    std::atomic<bool> hold_next{false};
    std::string manifest;
    bucket_.routes().Get("/korvane-j2534/latest.json",
                         [&](const httplib::Request&, httplib::Response& res) {
                             ++manifest_requests;
                             // The exchange takes the flag and clears it in one step, so a single
                             // request is held and the one after it passes.
                             if (hold_next.exchange(false)) release_check.wait();
                             res.set_content(manifest, "application/json");
                         });
    const std::string msi = read_file(signed_package());
    bucket_.routes().Get("/held.msi", [&](const httplib::Request&, httplib::Response& res) {
        release_msi.wait();
        res.set_content(msi, "application/octet-stream");
    });
    start_bucket();
    // Can be filled in only now, because the address of the package is taken from the running
    // bucket. No driver exists yet, so no request reads the string while it changes.
    manifest = fmt::format(
        R"({{"schemaVersion":1,"version":"1.3.0","installer":{{"href":"{}","sha256":"{}"}}}})",
        bucket_.url("/held.msi"), sha256_of(read_file(signed_package())));
    auto d = driver();
    wait_settled(*d);

    hold_next = true;
    d->check();  // held by the server
    // The first request came from creating the driver and the second is the held one. Waiting for
    // it makes sure that the older check is the one that stopped at the gate.
    ASSERT_TRUE(eventually([&] { return manifest_requests == 2; }));
    d->check();  // answers at once
    wait_settled(*d);
    const auto offer = app::driver_page_view(*d);
    ASSERT_TRUE(offer.install_release.has_value());
    d->install(*offer.install_release);
    // Holds without draining the queue: install() changes the status before it returns, which is
    // what lets the second call below be ignored.
    ASSERT_TRUE(std::holds_alternative<app::DriverStatus::Downloading>(d->status().value));
    d->install(*offer.install_release);  // a second click on a stale drawing does nothing

    // The held check's result is the only thing that reaches the page while the installer's
    // download waits for its gate.
    release_check.open();
    bool delivered = false;
    for (int i = 0; i < 20000 && !delivered; ++i) {
        // drain() returns how many callbacks it ran, so anything above zero means that the late
        // result has arrived.
        delivered = ui_->drain() > 0;
        if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(delivered);
    EXPECT_FALSE(settled(*d)) << "the late check result replaced the running install";
    EXPECT_NE(app::driver_page_view(*d).action.id, "install-driver");

    release_msi.open();
    // Settled alone is not enough: the installed line must also show that the install and the
    // check after it have gone through.
    ASSERT_TRUE(ui_->run_until([&] {
        return settled(*d) && app::driver_page_view(*d).installed_line == "Version 1.3.0 installed";
    }));
    EXPECT_EQ(bucket_.requests("/held.msi"), 1u) << "one install only";
}

// Destroying the runtime must neither wait for the installer nor stop it, and the package must
// still be there for it to use.
TEST_F(DriverLab, ARunningInstallerDoesNotHoldTheShutdown) {
    publish("1.3.0", signed_package());
    // The last argument makes the installer stop half-way: it creates "started", waits for "go"
    // and then creates "finished".
    install_program(0, "1.3.0", true);
    auto d = driver();
    wait_settled(*d);
    d->install(*app::driver_page_view(*d).install_release);
    // The shutdown has to meet an installer that is really running, not one that is still being
    // downloaded or launched.
    ASSERT_TRUE(eventually([&] { return fs::exists(work_ / "started"); }));

    std::atomic<bool> down{false};
    // On a thread of its own, because this one must go on draining the page's queue and watching
    // for the end.
    std::thread shutdown([&] {
        runtime_.reset();
        down = true;
    });
    // The shutdown must end while the installer still runs; should it wait for the installer,
    // the installer is let go after the hang guard, so that the test fails instead of hanging.
    const bool ended_first = eventually([&] { return down.load(); });
    EXPECT_TRUE(ended_first) << "the shutdown waited for the installer";
    // Shows that the installer was still waiting when the runtime had gone, so the shutdown did
    // not just come after its end.
    EXPECT_FALSE(fs::exists(work_ / "finished"));
    std::ofstream(work_ / "go") << "";
    shutdown.join();
    EXPECT_TRUE(eventually([&] { return fs::exists(work_ / "finished"); }))
        << "the installer was stopped";
    EXPECT_EQ(read_file(copy()), read_file(signed_package())) << "its package was left for it";
    // Released after the runtime, so the test also covers a driver that outlives it.
    d.reset();
}

#ifndef _WIN32
// The program's own temporary folder (made under $TMPDIR for the install) goes with the install,
// however it ends: a save that fails because the folder is full (here: no file may grow past a
// few bytes) and a whole install alike leave nothing behind.
TEST_F(DriverLab, TheProgramsTemporaryFolderGoesWithEachInstall) {
    publish("1.3.0", signed_package());
    korvane::testing::set_env("TMPDIR", temp().string());
    // Clears the variable on every way out, including the early return of a failed ASSERT, so that
    // later tests in this process do not inherit it.
    struct Unset {
        ~Unset() { korvane::testing::unset_env("TMPDIR"); }
    } unset;
    // Just the two functions for the temporary folder are taken from the program's real services;
    // the rest stays with the lab, so no real installer is reached.
    const auto program = app::DriverServices::from_config(app::Config::build_settings());
    auto with_program_temp = services();
    with_program_temp.temp_folder = program.temp_folder;
    with_program_temp.release_temp_folder = program.release_temp_folder;
    auto d = app::Driver::create(*runtime_, ui_, bucket_.client(), with_program_temp);
    wait_settled(*d);
    {
        // A limit on file size stands in for a full disk. Going past it raises SIGXFSZ, which ends
        // the process by default; with the signal ignored, the write fails with an error that the
        // driver can report.
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit full = before;
        // Only the soft limit is lowered, so the process may raise it again. It applies to the
        // whole process, so it is put back straight after the install, before the test needs to
        // write other files.
        full.rlim_cur = 16;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
        install(*d);
        ::setrlimit(RLIMIT_FSIZE, &before);
    }
    // The text is compared up to the colon, since the rest is the reason for the failed write.
    EXPECT_TRUE(app::driver_page_view(*d).failure_line.starts_with(
        "\u2717 Could not install the driver: could not save the installer: "))
        << app::driver_page_view(*d).failure_line;
    EXPECT_EQ(temp_entries(), std::vector<std::string>{});

    // The same driver tries again, so the failed save must not stand in the way of a later install
    // or its clean-up.
    d->check();
    wait_settled(*d);
    install(*d);
    EXPECT_EQ(app::driver_page_view(*d).installed_line, "Version 1.3.0 installed");
    EXPECT_EQ(temp_entries(), std::vector<std::string>{});
}
#endif
