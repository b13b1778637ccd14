/*
 * Feeds hand-built driver states to the functions that turn them into page text, buttons and error
 * messages, and compares the results with exact strings. The page tests call driver_page_view with
 * a status, what is installed and whether a restart is pending, then check the fields of the view
 * that comes back. The small builders and constants at the top supply those inputs. The last two
 * tests check percent and error wording directly, since the page's download percent and failure
 * line show such text. No test keeps state for another, so they can run in any order.
 */
#include "korvane/app/driver_view.hpp"

#include <gtest/gtest.h>

namespace app = korvane::app;
namespace releases = korvane::releases;
using Kind = app::DriverPageView::Kind;

namespace {

// Only the version and notes vary; the date and download are fixed, so two releases built here can
// differ in nothing else when compared.
releases::DriverRelease release(std::string version, std::optional<std::string> notes = {}) {
    return {std::move(version), "2026-01-05", std::move(notes),
            releases::Download{"https://bucket.example/Korvane-J2534.msi", std::string(64, 'a')}};
}

// The text is taken as it is, without parsing, which lets the table below pass "dev" and an empty
// string as installed versions.
app::InstalledDriver version(std::string text) {
    return {app::InstalledDriver::Version{std::move(text)}};
}
const app::InstalledDriver kNotInstalled{app::InstalledDriver::NotInstalled{}};
// A driver that is there but gives no version. Unlike kNotInstalled it leads to "Update to", not
// "Install", and its line is just "Installed".
const app::InstalledDriver kUnversioned{app::InstalledDriver::Unversioned{}};

// An empty optional means the status is Ready with no release published, which the page still
// shows as Ready rather than as a failure.
app::DriverStatus ready(std::optional<releases::DriverRelease> r) {
    return {app::DriverStatus::Ready{std::move(r)}};
}

// The note expected when a release is published and no restart is pending.
constexpr const char* kLetsNote =
    "Lets J2534 apps, such as tuning and diagnostic software, use the Korvane.";

}  // namespace

// Each row pairs an installed driver with a published release. The release is offered when it is
// newer or when the installed version cannot be compared, but an older one is not: 1.3.0 against
// 1.2.0 gives "Check Again". A prerelease counts as older than its release, so 1.2.0-beta.1 is
// offered 1.2.0.
TEST(DriverPageView, TheOfferAgainstTheInstalledDriver) {
    const struct {
        const char* name;
        app::InstalledDriver installed;
        std::optional<releases::DriverRelease> published;
        // Changes the note alone: with 1.2.0 installed and 1.3.0 published, the update is still
        // offered while a restart is pending.
        bool restart_needed;
        std::string installed_line;
        app::ButtonView action;
        // Whether notes are expected, which takes both a release that has them and an offer to
        // install it. The "same version" row publishes notes and still expects none.
        bool notes;
        // The restart message comes first, then the one for nothing published, then kLetsNote. The
        // "restart needed" row meets the first two conditions at once and so fixes their order.
        std::string note;
    } cases[] = {
        {"same version",
         version("1.2.0"),
         release("1.2.0", "notes"),
         false,
         "Version 1.2.0 installed",
         {"check-driver", "Check Again"},
         false,
         kLetsNote},
        {"older release",
         version("1.3.0"),
         release("1.2.0", "notes"),
         false,
         "Version 1.3.0 installed",
         {"check-driver", "Check Again"},
         false,
         kLetsNote},
        {"newer release",
         version("1.1.9"),
         release("1.2.0"),
         false,
         "Version 1.1.9 installed",
         {"install-driver", "Update to 1.2.0"},
         false,
         kLetsNote},
        {"prerelease installed",
         version("1.2.0-beta.1"),
         release("1.2.0"),
         false,
         "Version 1.2.0-beta.1 installed",
         {"install-driver", "Update to 1.2.0"},
         false,
         kLetsNote},
        {"unversioned",
         kUnversioned,
         release("1.2.0"),
         false,
         "Installed",
         {"install-driver", "Update to 1.2.0"},
         false,
         kLetsNote},
        {"not installed, with notes",
         kNotInstalled,
         release("1.2.0", "Fixes"),
         false,
         "Not installed",
         {"install-driver", "Install 1.2.0"},
         true,
         kLetsNote},
        {"installed text is not a version",
         version("dev"),
         release("1.2.0"),
         false,
         "Version dev installed",
         {"install-driver", "Update to 1.2.0"},
         false,
         kLetsNote},
        {"empty installed version",
         version(""),
         release("1.2.0"),
         false,
         "Version  installed",
         {"install-driver", "Update to 1.2.0"},
         false,
         kLetsNote},
        {"nothing published",
         version("1.2.0"),
         std::nullopt,
         false,
         "Version 1.2.0 installed",
         {"check-driver", "Check Again"},
         false,
         "No driver has been published yet."},
        {"nothing published, not installed",
         kNotInstalled,
         std::nullopt,
         false,
         "Not installed",
         {"check-driver", "Check Again"},
         false,
         "No driver has been published yet."},
        {"restart needed",
         version("1.2.0"),
         std::nullopt,
         true,
         "Version 1.2.0 installed",
         {"check-driver", "Check Again"},
         false,
         "Restart Windows to finish installing the driver."},
        {"restart needed, update offered",
         version("1.2.0"),
         release("1.3.0", "n"),
         true,
         "Version 1.2.0 installed",
         {"install-driver", "Update to 1.3.0"},
         true,
         "Restart Windows to finish installing the driver."},
    };
    for (const auto& c : cases) {
        const auto view = app::driver_page_view(ready(c.published), c.installed, c.restart_needed);
        EXPECT_EQ(view.kind, Kind::Ready) << c.name;
        EXPECT_EQ(view.installed_line, c.installed_line) << c.name;
        EXPECT_EQ(view.action, c.action) << c.name;
        EXPECT_EQ(view.note, c.note) << c.name;
        EXPECT_EQ(view.notes.has_value(), c.notes) << c.name;
        // The release to install must be present exactly when the button installs, so the button
        // and the release it acts on cannot disagree.
        EXPECT_EQ(view.install_release.has_value(), c.action.id == "install-driver") << c.name;
        // EXPECT checks do not stop the test, so the optional is tested again before it is
        // dereferenced.
        if (view.install_release) {
            EXPECT_EQ(*view.install_release, *c.published) << c.name;
        }
        if (view.notes) {
            EXPECT_EQ(view.notes->id, "driver-notes");
            // The title takes the published version, not the installed one: "J2534 Driver 1.3.0"
            // in the last row, where 1.2.0 is installed.
            EXPECT_EQ(view.notes->title, "J2534 Driver " + c.published->version);
            EXPECT_EQ(view.notes->notes, *c.published->release_notes);
        }
    }
}

// The installed driver and restart flag stay the same throughout, so the differences between these
// views come from the status alone.
TEST(DriverPageView, TheOtherStates) {
    auto checking = app::driver_page_view({app::DriverStatus::Checking{}}, kNotInstalled, false);
    EXPECT_EQ(checking.kind, Kind::Checking);
    EXPECT_EQ(checking.busy_text, "Checking for the driver...");

    auto installing =
        app::driver_page_view({app::DriverStatus::Installing{}}, kNotInstalled, false);
    EXPECT_EQ(installing.kind, Kind::Installing);
    EXPECT_EQ(installing.busy_text, "Installing the driver...");
    EXPECT_EQ(installing.note, "Allow the installer to make changes when Windows asks.");

    // The status holds a fraction from 0 to 1, while the view's progress value runs to 100. 0.25
    // is exact in binary, so the product is exactly 25.
    auto downloading =
        app::driver_page_view({app::DriverStatus::Downloading{0.25f}}, kNotInstalled, false);
    EXPECT_EQ(downloading.kind, Kind::Downloading);
    EXPECT_EQ(downloading.download_label, "Downloading the driver");
    EXPECT_EQ(downloading.percent, "25%");
    EXPECT_EQ(downloading.progress_id, "driver-download");
    EXPECT_DOUBLE_EQ(downloading.progress_value, 25.0);

    // The install error sits inside the driver error. The failure line puts its own words before
    // the inner error's text, which is why that text starts in lower case.
    app::DriverError error{
        app::DriverError::Install{app::InstallError{app::InstallError::Failed{1603}}}};
    auto failed = app::driver_page_view({app::DriverStatus::Failed{error}}, kNotInstalled, false);
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.failure_line,
              "\u2717 Could not install the driver: the installer failed with error 1603");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(failed.retry, (app::ButtonView{"driver-retry", "Retry"}));
}

// The percent is rounded to the nearest whole number: 0.004 is 0.4 and shows 0%, 0.994 shows 99%,
// and 0.999 is 99.9 and shows 100% before the fraction reaches 1. Cutting off the decimals would
// fail the 0.999 row, and rounding up the 0.004 row.
TEST(DriverPageView, PercentOfTheFraction) {
    const struct {
        float fraction;
        const char* text;
    } cases[] = {{0.0f, "0%"},    {0.004f, "0%"},   {0.5f, "50%"},
                 {0.994f, "99%"}, {0.999f, "100%"}, {1.0f, "100%"}};
    for (const auto& c : cases) EXPECT_EQ(app::percent_text(c.fraction), c.text) << c.fraction;
}

TEST(DriverErrors, Texts) {
    using E = app::InstallError;
    // Save and Start append the text they carry. Aborted names the task and words its end by kind,
    // apart from Cancelled, which has no task number. WrongSigner gives the found name before the
    // expected one, and the two here differ only in case. Untrusted shows its message but not its
    // code.
    const struct {
        E error;
        std::string text;
    } cases[] = {
        {E{E::Save{"No space left on device"}},
         "could not save the installer: No space left on device"},
        {E{E::Corrupt{}}, "The download is corrupt (SHA-256 mismatch)"},
        {E{E::Start{"No such file or directory"}},
         "could not start the installer: No such file or directory"},
        {E{E::Cancelled{}}, "the installation was cancelled"},
        {E{E::Failed{1603}}, "the installer failed with error 1603"},
        {E{E::Failed{-1}}, "the installer failed with error -1"},
        {E{E::Aborted{7, {korvane::rt::TaskEnd::Kind::Aborted, {}}}}, "task 7 was cancelled"},
        {E{E::Aborted{8, {korvane::rt::TaskEnd::Kind::Panicked, "boom"}}},
         "task 8 panicked with message boom"},
        {E{E::Signature{{app::SignatureError::NoName{}}}},
         "The download's certificate has no name"},
        {E{E::Signature{{app::SignatureError::WrongSigner{"halvorn", "Halvorn"}}}},
         "The download is signed by halvorn, not Halvorn"},
        {E{E::Signature{{app::SignatureError::Untrusted{0x800B0100, "No signature."}}}},
         "Windows does not trust the download's signature: No signature."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}
