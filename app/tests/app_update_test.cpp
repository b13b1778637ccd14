/*
 * Runs the app's check for its own newer release against a test bucket that serves the manifest. A
 * test publishes a manifest, creates an AppUpdate, which fetches it, and then reads the banner,
 * the log records and the addresses that the fake UI was asked to open. Publishing has to come
 * before creating, because creation starts the check. The fixture keeps one bucket, one UI and one
 * log capture for a whole test, so tests with several rounds clear what the previous round left
 * before they count again.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bucket.hpp"
#include "fake_ui.hpp"
#include "korvane/app/app_update.hpp"
#include "korvane/core/log.hpp"
#include "korvane/releases/fetch.hpp"

namespace korvane::app {
namespace {

using testing::Bucket;
using testing::FakeUi;

// The two addresses differ so that a banner's link tells which download was chosen: the installer
// for a program in an install folder, the portable program otherwise.
constexpr const char* kMsi = "https://releases.korvane.example/app/Korvane-setup.msi";
constexpr const char* kPortable = "https://releases.korvane.example/app/Korvane.exe";

// The notes are pasted in as raw JSON after the release date, so a non-empty argument must bring
// its own leading comma. The installer address goes into a JSON string unescaped, so a caller with
// backslashes has to escape them for JSON first. Doubled braces are how fmt writes a literal
// brace.
std::string app_manifest(std::string_view version, std::string_view notes_member = "",
                         std::string_view msi = kMsi) {
    return fmt::format(
        R"({{"schemaVersion":1,"version":"{}","releasedAt":"2025-01-02"{},"downloads":{{)"
        R"("macos":{{"href":"https://releases.korvane.example/app/Korvane.dmg","sha256":"00"}},)"
        R"("windows-x64":{{"href":"{}","sha256":"00"}},)"
        R"("windows-x64-msi":{{"href":"{}","sha256":"00"}},)"
        R"("linux-x64":{{"href":"https://releases.korvane.example/app/Korvane.AppImage","sha256":"00"}}}}}})",
        version, notes_member, kPortable, msi);
}

class AppUpdateTest : public ::testing::Test {
  protected:
    AppUpdateTest() { bucket.start(); }

    // The folders are captured by value, since the lookup can run after this function has
    // returned. The running version 0.4.3 is the one that the published versions in the tests are
    // compared with.
    AppUpdateContext context(InstallFolders folders = {}) {
        return AppUpdateContext{
            .runtime = &runtime,
            .ui = ui,
            .client = std::make_shared<const korvane::http::Client>(bucket.client()),
            .manifest_url = releases::app_manifest_url(bucket.base()),
            .app_version = "0.4.3",
            .install_folders = [folders] { return folders; },
        };
    }

    // Waits until the check is over, so that an empty banner afterwards means "nothing to offer"
    // and not "no answer yet". It uses EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    std::shared_ptr<AppUpdate> create(InstallFolders folders = {}) {
        auto update = AppUpdate::create(context(std::move(folders)));
        EXPECT_TRUE(ui->run_until([&] { return update->checked(); }));
        return update;
    }

    // The errors of the checks that failed, to say why a banner is missing.
    std::string check_errors() const {
        std::string out;
        for (const auto& r : capture->records_with("Could not check for a newer app")) {
            out += r.field_text("error") + "\n";
        }
        return out;
    }

    void publish(std::string body, int status = 200) {
        bucket.put("/korvane-app/latest.json", std::move(body), status);
    }

    // Members are destroyed in reverse order, so the runtime goes before the bucket that its
    // checks talk to.
    Bucket bucket;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<FakeUi> ui = std::make_shared<FakeUi>();
    log::ScopedCapture capture{log::Level::Info};
};

// The comparison goes by version precedence and not by text: 0.4.10 is newer than 0.4.3 although
// it sorts earlier as a string, and 0.4.3-rc.1 comes before the 0.4.3 it leads up to. A
// pre-release of a later version, 0.4.4-beta.1, still counts as newer.
TEST_F(AppUpdateTest, ABannerOnlyForANewerRelease) {
    struct Case {
        const char* published;
        bool banner;
    };
    const Case cases[] = {
        {"0.4.3", false},      {"0.4.10", true}, {"1.0.0", true},  {"0.4.4-beta.1", true},
        {"0.4.3-rc.1", false}, {"0.4.2", false}, {"latest", true},  // not a version: newer because
                                                                    // it differs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.published);
        capture->clear();
        publish(app_manifest(c.published));
        auto update = create();
        auto banner = update->banner();
        // An ASSERT, because the lines below read through the banner. The logged errors are added
        // since a check that failed would also leave no banner.
        ASSERT_EQ(banner.has_value(), c.banner) << check_errors();
        auto newer = capture->records_with("Newer app available");
        if (c.banner) {
            EXPECT_EQ(banner->label, fmt::format("Update to {}", c.published));
            EXPECT_EQ(banner->click.title, fmt::format("Korvane {}", c.published));
            EXPECT_EQ(banner->click.caption, "Download");
            ASSERT_EQ(newer.size(), 1u);
            EXPECT_EQ(newer[0].target, "korvane_gui::app_update");
            EXPECT_EQ(newer[0].field_text("version"), c.published);
            // Finding a release raises the revision from 0 to 1, while a check that finds nothing
            // newer leaves it at 0.
            EXPECT_EQ(update->revision(), 1u);
        } else {
            EXPECT_TRUE(newer.empty());
            EXPECT_EQ(update->revision(), 0u);
        }
        EXPECT_TRUE(capture->records_with("Could not check for a newer app").empty())
            << check_errors();
    }
    // One request per case shows that creating an AppUpdate fetches the manifest once, without
    // repeats.
    EXPECT_EQ(bucket.requests("/korvane-app/latest.json"), std::size(cases));
}

TEST_F(AppUpdateTest, AFailedCheckIsOnlyLoggedAndNothingPublishedIsSilent) {
    publish("", 500);
    auto failed = create();
    EXPECT_FALSE(failed->banner());
    auto warn = capture->records_with("Could not check for a newer app");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].target, "korvane_gui::app_update");
    EXPECT_EQ(warn[0].field_text("error"),
              fmt::format("HTTP status server error (500 Internal Server Error) for url ({})",
                          releases::app_manifest_url(bucket.base())));

    capture->clear();
    // A manifest cut off in the middle, served with status 200, so the failure has to come from
    // reading the body and not from the HTTP status.
    publish("{\"schemaVersion\":1", 200);
    EXPECT_FALSE(create()->banner());
    ASSERT_EQ(capture->records_with("Could not check for a newer app").size(), 1u);

    capture->clear();
    // Both 403 and 404 mean that nothing is published. The capture is cleared before the loop and
    // not inside it, so the check for an empty log covers the two statuses together.
    for (int status : {403, 404}) {
        publish("", status);
        EXPECT_FALSE(create()->banner());
    }
    EXPECT_TRUE(capture->records().empty());
    EXPECT_TRUE(ui->prompts.empty());
    EXPECT_TRUE(ui->notifications.empty());
}

TEST_F(AppUpdateTest, AResultForABannerThatIsGoneIsDropped) {
    publish(app_manifest("9.9.9"));
    std::weak_ptr<AppUpdate> weak;
    {
        // Calls AppUpdate::create directly, because the fixture's create() would wait for the
        // check to end. Here the last strong reference has to go while the check may still be
        // running.
        auto update = AppUpdate::create(context());
        weak = update;
    }
    // The check still ends and is logged; the release goes nowhere.
    ASSERT_TRUE(
        ui->run_until([&] { return !capture->records_with("Newer app available").empty(); }));
    // The check has ended and been logged by now, so an expired pointer shows that it did not
    // bring the object back or keep it alive.
    EXPECT_TRUE(weak.expired());
}

TEST_F(AppUpdateTest, TheInstallerIsOfferedOnlyInAnInstallFolder) {
    publish(app_manifest("1.0.0"));
    // The two bases are treated differently: the first gets "Korvane" appended, the second
    // "Programs/Korvane". A base that is missing adds no folder, as the checks after the loop
    // show.
    const auto folders =
        InstallFolders::for_bases("/opt/Programs", std::filesystem::path("/home/u/.local/share"));
    ASSERT_EQ(folders, (std::vector<std::filesystem::path>{
                           "/opt/Programs/Korvane", "/home/u/.local/share/Programs/Korvane"}));
    struct Case {
        std::optional<std::filesystem::path> program;
        const char* href;
    };
    // The program's folder has to equal an install folder as a whole path. A folder below it, a
    // trailing slash or a ".." on the way leads to the portable download.
    const Case cases[] = {
        {"/opt/Programs/Korvane", kMsi},
        {"/OPT/programs/KORVANE", kMsi},  // ASCII letters match in either case
        {"/home/u/.local/share/Programs/Korvane", kMsi},
        {"/opt/Programs/Korvane/bin", kPortable},
        {"/opt/Programs/Korvane/", kPortable},  // no normalisation
        {"/opt/Programs/../Programs/Korvane", kPortable},
        {"/home/u/Downloads", kPortable},
        {std::nullopt, kPortable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program ? c.program->string() : "no program path");
        auto banner = create(InstallFolders{c.program, folders})->banner();
        ASSERT_TRUE(banner) << check_errors();
        EXPECT_EQ(banner->click.href, c.href);
    }
    EXPECT_EQ(InstallFolders::for_bases(std::nullopt, std::nullopt).size(), 0u);
    EXPECT_EQ(InstallFolders::for_bases(std::nullopt, std::filesystem::path("/l")),
              (std::vector<std::filesystem::path>{"/l/Programs/Korvane"}));
    // The bytes C3 A9 are a lower-case e with an acute accent in UTF-8 and C3 89 is its capital.
    // The first pair differs only in the ASCII letter "a" and matches; the second differs only in
    // the accented letter and does not.
    EXPECT_TRUE(same_folder("/a/\xc3\xa9", "/A/\xc3\xa9"));
    EXPECT_FALSE(same_folder("/a/\xc3\xa9", "/a/\xc3\x89"));  // no folding outside ASCII
#ifdef _WIN32
    EXPECT_TRUE(same_folder("C:/Program Files/Korvane", "c:\\program files\\korvane"));
#else
    EXPECT_FALSE(same_folder("/a\\b", "/a/b"));  // a backslash is a character of the name
#endif
}

TEST_F(AppUpdateTest, TheClickOpensTheAddressOrTheNotes) {
    publish(app_manifest("1.0.0"));  // no releaseNotes
    auto plain = create();
    auto plain_banner = plain->banner();
    ASSERT_TRUE(plain_banner) << check_errors();
    EXPECT_EQ(plain->download_clicked(plain_banner->click), std::nullopt);
    EXPECT_EQ(ui->opened_urls, (std::vector<std::string>{kPortable}));

    // A null counts as no notes, so the click opens the address. An empty string counts as notes
    // and brings the dialog. The \n sits in a raw string, so it reaches the parser as a JSON
    // escape.
    for (const char* notes : {R"(,"releaseNotes":null)", R"(,"releaseNotes":"")",
                              R"(,"releaseNotes":"# New\n- faster")"}) {
        SCOPED_TRACE(notes);
        ui->opened_urls.clear();
        publish(app_manifest("1.0.0", notes));
        auto update = create();
        auto banner = update->banner();
        ASSERT_TRUE(banner) << check_errors();
        auto shown = update->download_clicked(banner->click);
        if (std::string_view(notes).find("null") != std::string_view::npos) {
            EXPECT_EQ(shown, std::nullopt);
            EXPECT_EQ(ui->opened_urls.size(), 1u);
            continue;
        }
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->title, "Korvane 1.0.0");
        // Compared with the parsed release and not with the literal above, whose JSON escape has
        // been decoded by then.
        EXPECT_EQ(shown->notes, *update->latest()->release_notes);
        EXPECT_EQ(shown->link, (ReleaseNotes::Link{kPortable, "Download"}));
        EXPECT_TRUE(ui->opened_urls.empty());  // the dialog's button opens it
    }
}

// Each address is published as the installer's. The last one is escaped twice, once for C++ and
// once for JSON, and arrives as a path with single backslashes.
TEST_F(AppUpdateTest, AnAddressThatIsNotHttpsIsNeverOpened) {
    for (const char* href : {"http://releases.korvane.example/a.msi", "file:///etc/passwd",
                             "C:\\\\Windows\\\\notepad.exe"}) {
        SCOPED_TRACE(href);
        capture->clear();
        ui->opened_urls.clear();
        publish(app_manifest("1.0.0", "", href));
        // The program folder is itself listed as an install folder, so the banner picks the
        // installer address under test. Otherwise it would take the portable one, which is https.
        auto update = create(InstallFolders{"/opt/Korvane", {"/opt/Korvane"}});
        auto banner = update->banner();
        ASSERT_TRUE(banner);
        EXPECT_EQ(update->download_clicked(banner->click), std::nullopt);
        // The dialog's link goes through this function without download_clicked, so it has to
        // refuse by itself. That makes two refusals in the log for each address.
        open_release_link(*ui, banner->click.href);
        EXPECT_TRUE(ui->opened_urls.empty());
        EXPECT_EQ(capture->records_with("Refused to open an address that is not https").size(), 2u);
    }
}

}  // namespace
}  // namespace korvane::app
