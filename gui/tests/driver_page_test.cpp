// The J2534 Driver page and its Logging card on the offscreen platform, driven by element id,
// with a real Driver entity against the loopback bucket, the stand-in installer and a package
// signed at test time.

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <fstream>

#include "driver_lab.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"
#include "kit/switch.hpp"
#include "korvane/app/driver_logging.hpp"
#include "korvane/core/runtime.hpp"
#include "main_window.hpp"
#include "pages/driver_page.hpp"
#include "pages/logging_card.hpp"
#include "qt_test_support.hpp"
#include "qt_ui.hpp"
#include "release_notes.hpp"

namespace korvane::gui {
namespace {

namespace fs = std::filesystem;
using testing::by_id;
using testing::settle;
using testing::wait_until;

// A missing label gives the text "(none)" instead of a null dereference, so a comparison fails
// with a readable value and the helper can be polled inside wait_until before the label exists.
QString label_text(const QWidget* root, const char* id) {
    auto* label = by_id<QLabel>(root, id);
    return label ? label->text() : QStringLiteral("(none)");
}

// Shown now: the widget and its parents are visible.
bool shown(const QWidget* root, const char* id) {
    // A missing element counts as not shown, so EXPECT_FALSE(shown(...)) passes both for a hidden
    // widget and for one that was never built. Visibility is judged relative to the window, so the
    // window's own hidden state doesn't matter, but a hidden parent in between does.
    const QWidget* w = by_id(root, id);
    return w != nullptr && w->isVisibleTo(root->window());
}

// Each test gets its own lab, UI and runtime. Pages and entities are locals of the test body, so
// they are destroyed before the fixture and its members.
class DriverPageTest : public ::testing::Test, public korvane::testing::DriverLab {
  protected:
    // A skip raised here keeps the test body from running, but the fixture is still constructed
    // and destroyed, so the destructor's shutdown happens for skipped tests too.
    void SetUp() override {
#ifdef _WIN32
        // The page's cases are written against the lab's Linux stand-ins (a program in place of
        // msiexec, a wine prefix's system.reg). On Windows the lab is the system's own Windows
        // Installer and registry, which driver_test drives under wine only.
        GTEST_SKIP() << "the page's cases use the driver lab's Linux stand-ins; the Windows "
                        "Installer and registry behind the page are tested by driver_test";
#endif
    }
    // The destructor body runs before any member is destroyed, so the UI is shut down while the
    // runtime still exists.
    ~DriverPageTest() override { ui_->shut_down(); }

    // The bucket is started first because the entity is given a client of it. The tests publish a
    // package and set the installed version before calling this, so the first check already finds
    // them.
    std::shared_ptr<app::Driver> driver() {
        start_bucket();
        return app::Driver::create(runtime_, ui_, bucket_.client(), services());
    }
    // Both the config file and the logs folder lie under the lab's work_ directory. The callback
    // stands in for opening a folder: it keeps the raw pointer and appends to it, so the vector
    // must outlive the entity. The tests declare it first for that reason.
    std::shared_ptr<app::DriverLogging> logging(std::vector<fs::path>* opened) {
        auto record = app::DriverLogging::load_at(
            work_ / "roaming" / "Korvane" / "j2534.toml",
            work_ / "local" / "Korvane" / "J2534 logs",
            [opened](const fs::path& folder) -> std::expected<void, std::string> {
                opened->push_back(folder);
                // An empty expected<void, std::string> means success, so the card sees the folder
                // as opened.
                return {};
            });
        return app::DriverLogging::create(ui_, std::move(record));
    }

    // Members are destroyed in reverse order, so runtime_ goes first and the fixture's reference
    // to the UI outlasts it. Keep ui_ declared above runtime_.
    std::shared_ptr<QtUi> ui_ = std::make_shared<QtUi>();
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 2}};
};

TEST_F(DriverPageTest, InstallsFromThePageAndShowsTheNewVersion) {
    publish("1.3.0", signed_package(), std::nullopt, "## Fixes\\n\\n- Faster CAN frames");
    // An older installed version makes the button offer an update: 1.2.0 against the published
    // 1.3.0 gives "Update to 1.3.0". With nothing set, as in AFailureOffersRetry, the button reads
    // "Install 1.3.0".
    set_installed("\"Version\"=\"1.2.0\"");
    auto entity = driver();
    DriverPage page(entity);
    page.resize(600, 200);
    page.show();
    // This has to be looked at before the first wait_until, because the line stands for a check
    // that is still in progress.
    auto* busy = page.findChild<kit::BusyLine*>();  // the busy line while it checks
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->isVisible());
    EXPECT_EQ(busy->label()->text(), QStringLiteral("Checking for the driver..."));

    ASSERT_TRUE(wait_until([&] { return shown(&page, "install-driver"); }));
    EXPECT_EQ(label_text(&page, "driver-installed"), QStringLiteral("Version 1.2.0 installed"));
    EXPECT_EQ(by_id<QPushButton>(&page, "install-driver")->text(),
              QStringLiteral("Update to 1.3.0"));
    auto* notes = by_id<QPushButton>(&page, "driver-notes");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->text(), QStringLiteral("What's New"));
    EXPECT_EQ(label_text(&page, "driver-note"),
              QStringLiteral("Lets J2534 apps, such as tuning and diagnostic software, use the "
                             "Korvane."));
    notes->click();
    settle();
    // The dialog is looked up among the visible top-level windows. The count is asserted, not just
    // expected, because dialogs[0] is read next.
    auto dialogs = testing::visible_top_levels<ReleaseNotesDialog>();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]->windowTitle(), QStringLiteral("J2534 Driver 1.3.0"));
    dialogs[0]->close();

    // The download line is visible only for a while, and polling could miss it. The observer
    // samples it on the entity's notifications instead, and the flag remembers a single sighting.
    bool saw_progress = false;
    auto watch = entity->observe([&] {
        if (shown(&page, "driver-download")) saw_progress = true;
    });
    by_id<QPushButton>(&page, "install-driver")->click();
    ASSERT_TRUE(wait_until(
        [&] { return label_text(&page, "driver-installed") == "Version 1.3.0 installed"; }));
    EXPECT_TRUE(saw_progress);
    EXPECT_FALSE(shown(&page, "install-driver"));
    ASSERT_TRUE(shown(&page, "check-driver"));
    EXPECT_EQ(by_id<QPushButton>(&page, "check-driver")->text(), QStringLiteral("Check Again"));
    EXPECT_FALSE(shown(&page, "driver-notes"));
    // "/i" is msiexec's install switch. at() throws if the installer was never run, which fails
    // the test.
    EXPECT_EQ(recorded_arguments().at(0), "/i");
}

TEST_F(DriverPageTest, AFailureOffersRetry) {
    // The check still offers an unsigned package. The signature is refused only after the install
    // button is clicked.
    publish("1.3.0", package());  // unsigned
    auto entity = driver();
    DriverPage page(entity);
    page.show();
    ASSERT_TRUE(wait_until([&] { return shown(&page, "install-driver"); }));
    EXPECT_EQ(by_id<QPushButton>(&page, "install-driver")->text(), QStringLiteral("Install 1.3.0"));
    by_id<QPushButton>(&page, "install-driver")->click();
    ASSERT_TRUE(wait_until([&] { return shown(&page, "driver-retry"); }));
    EXPECT_EQ(label_text(&page, "driver-failure"),
              QStringLiteral("\u2717 Could not install the driver: Windows does not trust the "
                             "download's signature: No signature was present in the subject."));
    // Retry leads back to the install offer; it doesn't by itself repeat the refused install.
    by_id<QPushButton>(&page, "driver-retry")->click();
    ASSERT_TRUE(wait_until([&] { return shown(&page, "install-driver"); }));
    EXPECT_FALSE(shown(&page, "driver-retry"));
}

TEST_F(DriverPageTest, TheLoggingCardWritesTheFileAndOpensTheFolder) {
    std::vector<fs::path> opened;
    auto entity = logging(&opened);
    LoggingCard card(entity);
    card.show();
    auto* debug = by_id<kit::Switch>(&card, "driver-debug-logging");
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(debug->text(), QStringLiteral("Debug logging"));
    EXPECT_FALSE(debug->isChecked());
    // The file is read right after the click with no wait, so the switch must write it before
    // click() returns. The comparison covers the whole file, header included.
    debug->click();
    EXPECT_TRUE(debug->isChecked());
    EXPECT_EQ(korvane::testing::read_file(work_ / "roaming" / "Korvane" / "j2534.toml"),
              "# Generated by the Korvane app, from its J2534 Driver page. Don't edit it by\n"
              "# hand: the app replaces the whole file when a setting changes.\n\n[log]\n"
              "level = \"debug\"\n");
    debug->click();
    EXPECT_FALSE(debug->isChecked());

    auto* open = by_id<QPushButton>(&card, "open-driver-logs");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), QStringLiteral("Open Logs Folder"));
    open->click();
    // Comparing the whole vector also proves that one click opens the folder exactly once.
    EXPECT_EQ(opened, std::vector<fs::path>{work_ / "local" / "Korvane" / "J2534 logs"});
    EXPECT_TRUE(fs::is_directory(opened.at(0)));
    EXPECT_FALSE(by_id<QLabel>(&card, "driver-config-failure")->isVisible());
}

TEST_F(DriverPageTest, AnInvalidConfigIsShownOnTheCard) {
    // The file must exist before logging() loads it. It is well-formed TOML, but level is the
    // number 4 where the card itself writes a string such as "debug".
    fs::create_directories(work_ / "roaming" / "Korvane");
    std::ofstream(work_ / "roaming" / "Korvane" / "j2534.toml") << "[log]\nlevel = 4\n";
    std::vector<fs::path> opened;
    auto entity = logging(&opened);
    LoggingCard card(entity);
    card.show();
    auto* failure = by_id<QLabel>(&card, "driver-config-failure");
    ASSERT_TRUE(failure->isVisible());
    EXPECT_TRUE(failure->text().startsWith(QStringLiteral("\u2717 ")));
    EXPECT_TRUE(failure->text().contains(QStringLiteral(" isn't a valid config: ")));
    // The same label pointer is read after the click, so the card must hide the label, not delete
    // it.
    by_id<kit::Switch>(&card, "driver-debug-logging")->click();
    EXPECT_FALSE(failure->isVisible()) << "a written file removes the failure line";
}

// The whole page in the main window, written for review.
TEST_F(DriverPageTest, Screenshot) {
    publish("1.3.0", signed_package(), std::nullopt, "## Fixes\\n\\n- Faster CAN frames");
    set_installed("\"Version\"=\"1.2.0\"");
    auto entity = driver();
    std::vector<fs::path> opened;
    auto card_entity = logging(&opened);

    MainWindow::Parts parts;
    parts.ui = ui_;
    parts.confirm_close = [] { return true; };
    parts.settings.view = [] { return app::settings_view(app::Channel::Stable, false, true); };
    MainWindow window(std::move(parts));
    window.driver_box()->set_content(new DriverPage(entity));
    window.logging_box()->set_content(new LoggingCard(card_entity));
    window.show();
    // shown() takes the parents up to the window into account, so the driver page must be the
    // current one before the wait below can succeed.
    window.show_page(app::Page::J2534Driver);
    ASSERT_TRUE(wait_until([&] { return shown(&window, "install-driver"); }));
    settle();
    const QString folder = QStringLiteral(KORVANE_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/driver-page.png");
    // grab() renders the widget itself, so no real screen is needed. save() picks the format from
    // the .png suffix and returns false if the file can't be written.
    ASSERT_TRUE(window.grab().save(path));
    std::printf("screenshot: %s\n", qPrintable(path));

    // And a refused install, with the failure line and Retry.
    publish("1.3.0", package());
    // The entity has to check again to learn of the replaced package. The version is still 1.3.0
    // over an installed 1.2.0, so the update is offered as before.
    entity->check();
    ASSERT_TRUE(wait_until([&] { return shown(&window, "install-driver"); }));
    by_id<QPushButton>(&window, "install-driver")->click();
    ASSERT_TRUE(wait_until([&] { return shown(&window, "driver-retry"); }));
    settle();
    // A separate name keeps the first picture from being overwritten.
    const QString failed = folder + QStringLiteral("/driver-page-failed.png");
    ASSERT_TRUE(window.grab().save(failed));
    std::printf("screenshot: %s\n", qPrintable(failed));
}

}  // namespace
}  // namespace korvane::gui
