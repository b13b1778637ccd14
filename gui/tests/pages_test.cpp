/*
 * Tests the settings page, the about page, the release notes dialog and the update banner as real
 * widgets, without the main window around them. The two pages read their state through callbacks,
 * so a test changes a local variable, calls refresh() and looks at the labels and controls again.
 * The notes tests cover dialogs with and without a link, the limits on height and length, and
 * layout in steps. The banner tests run the whole path from a manifest in a local bucket, through
 * the update check and the click, to the address that would be opened.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <fmt/format.h>

#include "about_page.hpp"
#include "app_update_banner.hpp"
#include "brand.hpp"
#include "bucket.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"
#include "kit/markdown_view.hpp"
#include "kit/switch.hpp"
#include "korvane/releases/fetch.hpp"
#include "qt_test_support.hpp"
#include "qt_ui.hpp"
#include "release_notes.hpp"
#include "settings_page.hpp"

namespace korvane::gui {
namespace {

using testing::by_id;
using testing::settle;
using testing::wait_until;

// The texts of the labels shown under `root`.
std::vector<QString> texts_of_labels(const QWidget* root) {
    // Visibility is judged relative to `root`, so labels in a hidden row or section are left out
    // even when they still hold text. The order is that of the object tree, which the about page's
    // test relies on when it compares whole lists.
    std::vector<QString> texts;
    for (auto* label : root->findChildren<QLabel*>()) {
        if (!label->text().isEmpty() && label->isVisibleTo(root)) texts.push_back(label->text());
    }
    return texts;
}

// The whole text must match, so a label that merely contains the words does not count.
bool has_label(const QWidget* root, const QString& text) {
    auto texts = texts_of_labels(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The callbacks capture the locals by reference: the variables play the source of truth, and the
// two vectors record what the page asks for. Neither setter changes the variables, which keeps a
// request apart from its effect.
TEST(SettingsPage, ShowsTheValuesAndHandsTheChoicesOn) {
    app::Channel channel = app::Channel::Nightly;
    bool busy = false;
    bool usage = true;
    std::vector<app::Channel> chosen;
    std::vector<bool> switched;
    SettingsPage page(SettingsPage::Actions{
        .view = [&] { return app::settings_view(channel, busy, usage); },
        .set_channel = [&](app::Channel c) { chosen.push_back(c); },
        .set_usage_data = [&](bool on) { switched.push_back(on); },
    });
    page.show();

    auto* group = by_id(&page, "update-channel");
    ASSERT_NE(group, nullptr);
    auto radios = group->findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 3);
    EXPECT_EQ(radios[0]->text(), QStringLiteral("Stable"));
    EXPECT_EQ(radios[1]->text(), QStringLiteral("Beta"));
    EXPECT_EQ(radios[2]->text(), QStringLiteral("Nightly"));
    EXPECT_TRUE(radios[2]->isChecked());
    // Only the chosen channel's description is shown, so the Stable text must be absent while
    // Nightly is selected.
    EXPECT_TRUE(
        has_label(&page, QStringLiteral("The latest builds, for testing. Expect rough edges.")));
    EXPECT_FALSE(has_label(&page, QStringLiteral("Tested releases. Recommended for most people.")));
    for (const char* text : {"Firmware Updates", "Update channel", "Usage Data",
                             "What the app does and where it fails, with timings, versions and the "
                             "device's UUID, to help fix problems. Nothing personal."}) {
        EXPECT_TRUE(has_label(&page, QString::fromUtf8(text))) << text;
    }

    // The page shows what the source says, not what was clicked.
    radios[1]->click();
    EXPECT_EQ(chosen, (std::vector<app::Channel>{app::Channel::Beta}));
    EXPECT_TRUE(radios[2]->isChecked());
    channel = app::Channel::Beta;
    page.refresh();
    EXPECT_TRUE(radios[1]->isChecked());
    EXPECT_TRUE(has_label(&page, QStringLiteral("Upcoming releases, before they reach Stable.")));

    busy = true;
    page.refresh();
    // Disabling the group disables the buttons in it as well, and each one is checked because that
    // is what stops a choice while busy.
    EXPECT_FALSE(group->isEnabled());
    for (auto* r : radios) EXPECT_FALSE(r->isEnabled());
    busy = false;
    page.refresh();
    EXPECT_TRUE(group->isEnabled());

    auto* toggle = by_id<kit::Switch>(&page, "telemetry");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), QStringLiteral("Send usage data"));
    EXPECT_TRUE(toggle->isChecked());
    // The switch asks for the opposite of what it shows: on, it hands over false. As `usage` is
    // still true, it must show on again, and only the changed variable with a refresh turns it
    // off. The next click then asks for true.
    toggle->click();
    EXPECT_EQ(switched, (std::vector<bool>{false}));
    EXPECT_TRUE(toggle->isChecked());  // the flag has not changed
    usage = false;
    page.refresh();
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_EQ(switched, (std::vector<bool>{false, true}));
    EXPECT_TRUE(toggle->isEnabled());
}

// Each channel's indicator at its centre, and a point of its disc off the centre; and a point
// of the button's frame, left of the indicator.
struct RadioPixels {
    QColor centre, disc, frame;
};
// Asks the style where the indicator lies instead of assuming a place, then reads three pixels
// from a picture of the button. The disc sample is 4 px right of the centre, beyond the inner dot;
// the frame sample is on the left edge at half height.
RadioPixels radio_pixels(QRadioButton* radio) {
    QStyleOptionButton option;
    option.initFrom(radio);
    const QRect indicator =
        radio->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio);
    const QImage image = radio->grab().toImage();
    const QPoint centre = indicator.center();
    return {image.pixelColor(centre), image.pixelColor(centre + QPoint(4, 0)),
            image.pixelColor(QPoint(0, radio->height() / 2))};
}

// Allows 40 steps in each colour channel, since smoothed edges blend with their surroundings: 200
// against 240 is close, 200 against 241 is not. One channel too far off is enough to fail.
bool close_to(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 40 && std::abs(a.green() - b.green()) <= 40 &&
           std::abs(a.blue() - b.blue()) <= 40;
}

TEST(SettingsPage, TheChosenChannelIsDrawnInTheAccentAndTheFocusShows) {
    SettingsPage page(SettingsPage::Actions{
        .view = [] { return app::settings_view(app::Channel::Beta, false, true); }});
    page.show();
    page.activateWindow();
    // A widget has the keyboard focus only while its window is active, so without this wait the
    // hasFocus() check below could fail for reasons outside the page.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    auto radios = by_id(&page, "update-channel")->findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 3);
    const brand::Theme& theme = brand::theme();
    const QColor accent = theme.color(QStringLiteral("primary.background"));
    const QColor dot = theme.color(QStringLiteral("primary.foreground"));
    const QColor ring = brand::focus_ring();

    // The focus goes to Stable while Beta is the chosen one, so the accent and the ring sit on
    // different buttons and cannot be mistaken for each other. The Tab reason makes it count as
    // focus from the keyboard.
    radios[0]->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(radios[0]->hasFocus());
    settle();
    const RadioPixels chosen = radio_pixels(radios[1]);
    EXPECT_TRUE(close_to(chosen.centre, dot)) << chosen.centre.name().toStdString();
    EXPECT_TRUE(close_to(chosen.disc, accent)) << chosen.disc.name().toStdString();
    for (QRadioButton* other : {radios[0], radios[2]}) {
        const RadioPixels p = radio_pixels(other);
        // An unchosen button must show neither the dot nor the accent at its centre, and no accent
        // in its disc, even while it has the focus.
        EXPECT_FALSE(close_to(p.centre, dot) || close_to(p.centre, accent))
            << p.centre.name().toStdString();
        EXPECT_FALSE(close_to(p.disc, accent)) << p.disc.name().toStdString();
    }
    EXPECT_TRUE(close_to(radio_pixels(radios[0]).frame, ring)) << "the focused one has its ring";
    // Nightly is neither chosen nor focused, so it shows that the ring is not simply part of the
    // usual frame.
    EXPECT_FALSE(close_to(radio_pixels(radios[2]).frame, ring));

    // The chosen one keeps its look while it has the focus, and shows the ring as well.
    radios[1]->setFocus(Qt::TabFocusReason);
    settle();
    const RadioPixels focused = radio_pixels(radios[1]);
    EXPECT_TRUE(close_to(focused.centre, dot) && close_to(focused.disc, accent));
    EXPECT_TRUE(close_to(focused.frame, ring));

    const QString folder = QStringLiteral(KORVANE_SCREENSHOT_DIR);
    // Creates missing parent folders too and succeeds when the folder is already there, so
    // repeated runs can write to the same place.
    QDir().mkpath(folder);
    const QPixmap channels = by_id(&page, "update-channel")->grab();
    const QString path = folder + QStringLiteral("/update-channel-x4.png");
    // scaled() does not smooth by default, so each pixel becomes a sharp 4x4 block and the ring
    // and dot can be judged by eye. A picture that cannot be saved fails the test.
    ASSERT_TRUE(channels.scaled(channels.size() * 4).save(path));
    std::printf("screenshot: %s\n", qPrintable(path));
}

TEST(AboutPage, TheTextsWithAndWithoutADevice) {
    // The page reads this through its callback, so assigning or resetting it before refresh()
    // plays a device being connected, swapped or removed.
    std::optional<app::AboutDevice> device;
    AboutPage page(AboutPage::Content{
        .app_version = "0.4.3",
        .support_email = "support@korvane.example",
        .copyright = "Copyright \xc2\xa9 Korvane",
        .device = [&] { return device; },
    });
    page.show();
    for (const char* text : {"Korvane", "0.4.3", "Device", "Not connected", "Support",
                             "Email:", "support@korvane.example",
                             "Include the device's ID above, and the app and firmware versions.",
                             "Copyright \xc2\xa9 Korvane"}) {
        EXPECT_TRUE(has_label(&page, QString::fromUtf8(text))) << text;
    }
    auto* box = by_id<kit::GroupBox>(&page, "about-device");
    // Looks the labels up anew on each call, so it holds no pointers to rows that a refresh may
    // replace. Comparing the complete list also catches rows left over from the previous state.
    auto device_texts = [&] { return texts_of_labels(box->content()); };
    EXPECT_EQ(device_texts(), (std::vector<QString>{"Not connected"}));

    device = app::AboutDevice{"1.2.3", "Revision 2", "1b4e28ba"};
    page.refresh();
    settle();
    EXPECT_EQ(device_texts(), (std::vector<QString>{"Firmware:", "1.2.3", "Hardware:", "Revision 2",
                                                    "ID:", "1b4e28ba"}));
    // Goes straight from one device to another, without a disconnected state between: the old
    // values must be replaced, not added to.
    device = app::AboutDevice{"1.4.2", "Unknown", "Port 1-3.2"};
    page.refresh();
    settle();
    EXPECT_EQ(device_texts(), (std::vector<QString>{"Firmware:", "1.4.2", "Hardware:", "Unknown",
                                                    "ID:", "Port 1-3.2"}));
    // Back to no device: the single line must return and the six labels of the device must go.
    device.reset();
    page.refresh();
    settle();
    EXPECT_EQ(device_texts(), (std::vector<QString>{"Not connected"}));
    auto* mark = by_id<QLabel>(&page, "wordmark");
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->size(), QSize(165, 24));
}

TEST(ReleaseNotes, AWhatsNewDialogHasNoFooterAndOpensAgain) {
    QWidget window;
    window.show();
    QPushButton* button =
        whats_new_section(QStringLiteral("firmware-notes"), QStringLiteral("Firmware 2.0.0"),
                          QStringLiteral("## Fixes\n- steadier Wi-Fi"), &window);
    EXPECT_EQ(button->objectName(), QStringLiteral("firmware-notes"));
    EXPECT_EQ(button->text(), QStringLiteral("What's New"));
    // The second round shows that the button can open a dialog again after the first has been
    // destroyed.
    for (int round = 0; round < 2; ++round) {
        button->click();
        settle();
        auto dialogs = testing::visible_top_levels<ReleaseNotesDialog>();
        auto* dialog = window.findChild<ReleaseNotesDialog*>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Firmware 2.0.0"));
        auto* text = by_id<kit::MarkdownView>(dialog, "release-notes-text");
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text->toPlainText().contains(QStringLiteral("steadier Wi-Fi")));
        // These notes come without a link, so there is nothing to postpone or download and neither
        // footer button may exist.
        EXPECT_EQ(by_id(dialog, "release-notes-later"), nullptr);
        EXPECT_EQ(by_id(dialog, "release-notes-link"), nullptr);
        QPointer<ReleaseNotesDialog> alive(dialog);
        dialog->close();
        // The QPointer turns null once the dialog is deleted, not just hidden. Waiting for that
        // also makes sure the next round's findChild() cannot return the old dialog.
        ASSERT_TRUE(wait_until([&] { return alive.isNull(); }));
    }
}

TEST(ReleaseNotes, LongNotesScrollInsideTheBodyAndEmptyNotesStillOpen) {
    QWidget window;
    window.resize(700, 600);
    window.show();
    QString notes;
    // Eighty bullets are far more than 300 px can hold, so the text has to scroll instead of
    // stretching the dialog.
    for (int i = 0; i < 80; ++i) notes += QStringLiteral("- change %1\n").arg(i);
    std::vector<std::string> opened;
    auto* dialog = open_release_notes(
        &window,
        app::ReleaseNotes{"Korvane 1.0.0", notes.toStdString(),
                          app::ReleaseNotes::Link{"https://a.example/k.msi", "Download"}},
        [&](const std::string& href) { opened.push_back(href); });
    settle();
    auto* body = by_id(dialog, "release-notes");
    ASSERT_NE(body, nullptr);
    EXPECT_LE(body->height(), 300);
    auto* text = by_id<kit::MarkdownView>(dialog, "release-notes-text");
    // A maximum above zero means that part of the text lies outside the view and can be reached by
    // scrolling.
    EXPECT_GT(text->verticalScrollBar()->maximum(), 0);
    auto* link = by_id<QPushButton>(dialog, "release-notes-link");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->isVisible());
    // The link's bottom edge is mapped into the dialog's coordinates: long notes must not push the
    // footer out of the window.
    EXPECT_GE(dialog->rect().bottom(), link->mapTo(dialog, link->rect().bottomLeft()).y());
    dialog->close();
    settle();

    // Opened without a link or a handler; empty notes must still give a visible dialog with an
    // empty text.
    auto* empty = open_release_notes(&window, app::ReleaseNotes{"Korvane 1.0.0", "", std::nullopt});
    settle();
    EXPECT_TRUE(empty->isVisible());
    EXPECT_TRUE(by_id<kit::MarkdownView>(empty, "release-notes-text")->toPlainText().isEmpty());
    empty->close();
}

// A changelog of `size` bytes: a heading, then one bullet after another.
std::string changelog(std::size_t size) {
    std::string notes = "## Changes\n\n";
    for (int i = 0; notes.size() < size; ++i) {
        notes += fmt::format(
            "- The device keeps its Wi-Fi settings across a firmware update (change {})\n", i);
    }
    return notes;
}

TEST(ReleaseNotes, OpeningLaysOutOnlyWhatTheBodyShows) {
    QWidget window;
    window.resize(700, 600);
    window.show();
    // No settle() after this call: running the event loop would let the view go on with its layout
    // and spoil the check that follows.
    auto* dialog = open_release_notes(
        &window, app::ReleaseNotes{"Korvane 1.0.0", changelog(8 * 1024), std::nullopt});
    // Before the event loop runs again: the body has its height, and the text below it is left
    // to the view, which lays it out in steps from the event loop.
    QTextDocument* document = dialog->text()->document();
    EXPECT_EQ(dialog->text()->height(), 300);
    // A block without lines has not been laid out yet. The last block is the one to watch, as it
    // lies furthest below the visible part; it gets its lines only once the wait lets the event
    // loop run.
    EXPECT_EQ(document->lastBlock().layout()->lineCount(), 0);
    ASSERT_TRUE(wait_until([&] { return document->lastBlock().layout()->lineCount() > 0; }));
    dialog->close();
}

TEST(ReleaseNotes, NotesAsLongAsTheManifestCapOpenCutWithAnEllipsis) {
    QWidget window;
    window.resize(700, 600);
    window.show();
    // At least as long as the largest manifest, so the notes are longer than those a manifest
    // within the cap could carry.
    const std::string notes = changelog(releases::kMaxManifestBytes);
    QPushButton* button =
        whats_new_section(QStringLiteral("firmware-notes"), QStringLiteral("Firmware 2.0.0"),
                          QString::fromStdString(notes), &window);
    button->click();
    ReleaseNotesDialog* whats_new = window.findChild<ReleaseNotesDialog*>();
    ASSERT_NE(whats_new, nullptr);
    // Copied before the dialog closes, because the text is compared with that of the second dialog
    // further down.
    const QString shown = whats_new->text()->toPlainText();
    whats_new->close();
    settle();
    auto* banner = open_release_notes(
        &window,
        app::ReleaseNotes{"Korvane 1.0.0", notes,
                          app::ReleaseNotes::Link{"https://a.example/k.msi", "Download"}},
        [](const std::string&) {});
    EXPECT_TRUE(banner->isVisible());
    // Both ways of opening notes, the section's button and the banner's call, must cut the text at
    // the same place.
    EXPECT_EQ(banner->text()->toPlainText(), shown);
    // Plain text has lost the Markdown marks: the "## " of the heading, the "- " of the bullet and
    // the blank line between them are gone.
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Changes\nThe device keeps")));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026")));
    EXPECT_LT(shown.size(), kit::kMaxShownMarkdownChars);
    banner->close();
}

// The banner against a loopback release bucket; a URL handler records what would be opened.
class BannerTest : public ::testing::Test {
  protected:
    // The bucket must be running before show_banner() asks it for a client and its base address.
    BannerTest() { bucket.start(); }
    // The window, and the banner in it, go before the ui that the banner's click handler uses.
    ~BannerTest() override {
        window.reset();
        ui->shut_down();
    }

    // Publishes a manifest, starts an update check against it and returns once the check is done
    // and the banner has had time to react. `notes_member` is pasted in as raw JSON, so it is
    // either empty or begins with a comma. A second call in one test replaces the window and its
    // banner, so pointers taken from the first no longer hold.
    void show_banner(std::string_view version, std::string_view notes_member,
                     std::string_view href = "https://releases.korvane.example/Korvane.exe") {
        bucket.put(
            "/korvane-app/latest.json",
            fmt::format(
                R"({{"schemaVersion":1,"version":"{}"{},"downloads":{{)"
                R"("macos":{{"href":"https://releases.korvane.example/Korvane.dmg","sha256":"00"}},)"
                R"("linux-x64":{{"href":"https://releases.korvane.example/Korvane.AppImage","sha256":"00"}},)"
                R"("windows-x64":{{"href":"{}","sha256":"00"}},)"
                R"("windows-x64-msi":{{"href":"https://releases.korvane.example/Korvane.msi","sha256":"00"}}}}}})",
                version, notes_member, href));
        // The runtime is passed by address. It is declared before `update`, and members are
        // destroyed in reverse order, so the fixture lets go of the update first.
        update = app::AppUpdate::create(app::AppUpdateContext{
            .runtime = &runtime,
            .ui = ui,
            .client = std::make_shared<const korvane::http::Client>(bucket.client()),
            .manifest_url = releases::app_manifest_url(bucket.base()),
            .app_version = "0.4.3",
            .install_folders = [] { return app::InstallFolders{}; },
        });
        window = std::make_unique<QWidget>();
        // The window is the banner's parent and deletes it, so the member is a plain pointer.
        banner = new AppUpdateBanner(
            update, [this](const std::string& address) { app::open_release_link(*ui, address); },
            window.get());
        window->show();
        // The check runs in the background. Looking at the button any earlier could find it hidden
        // simply because no answer has come yet.
        ASSERT_TRUE(wait_until([&] { return update->checked(); }));
        settle();
    }
    // Searches the current window on each call, since show_banner() may have replaced it.
    QPushButton* button() const { return by_id<QPushButton>(window.get(), "app-update"); }

    testing::Bucket bucket;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<QtUi> ui = std::make_shared<QtUi>();
    testing::UrlRecorder urls;
    std::shared_ptr<app::AppUpdate> update;
    std::unique_ptr<QWidget> window;
    AppUpdateBanner* banner = nullptr;
};

TEST_F(BannerTest, NothingToAnnounceShowsNothing) {
    // The published version equals the running 0.4.3. The button still exists but stays hidden, so
    // the test asks for its visibility and not for its absence.
    show_banner("0.4.3", "");
    ASSERT_NE(button(), nullptr);
    EXPECT_FALSE(button()->isVisible());
}

TEST_F(BannerTest, WithoutNotesTheClickOpensTheAddressAtOnce) {
    // Versions are compared number by number: 10 is above 3, so 0.4.10 is newer than 0.4.3.
    // Compared as text it would sort before it, and the button would stay hidden.
    show_banner("0.4.10", "");
    ASSERT_TRUE(button()->isVisible());
    EXPECT_EQ(button()->text(), QStringLiteral("Update to 0.4.10"));
    button()->click();
    settle();
    EXPECT_EQ(urls.opened,
              (std::vector<std::string>{"https://releases.korvane.example/Korvane.exe"}));
    EXPECT_EQ(window->findChild<ReleaseNotesDialog*>(), nullptr);
}

TEST_F(BannerTest, WithNotesTheDialogOffersLaterAndDownload) {
    show_banner("1.0.0",
                R"x(,"releaseNotes":"## New\n- [changelog](https://korvane.example/changes)")x");
    button()->click();
    settle();
    auto* dialog = window->findChild<ReleaseNotesDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Korvane 1.0.0"));
    // With notes present, the first click only opens the dialog; the address waits for the
    // Download button.
    EXPECT_TRUE(urls.opened.empty());
    auto* later = by_id<QPushButton>(dialog, "release-notes-later");
    auto* link = by_id<QPushButton>(dialog, "release-notes-link");
    ASSERT_TRUE(later && link);
    EXPECT_EQ(later->text(), QStringLiteral("Later"));
    EXPECT_EQ(link->text(), QStringLiteral("Download"));
    // Download carries the same style variant as the banner's button, whichever that is, so the
    // two cannot drift apart.
    EXPECT_EQ(link->property("variant"), button()->property("variant"));
    EXPECT_LT(later->mapTo(dialog, QPoint()).x(), link->mapTo(dialog, QPoint()).x());

    QPointer<ReleaseNotesDialog> alive(dialog);
    // Later closes and deletes the dialog without opening the address, and the banner stays so the
    // update can still be taken.
    later->click();
    ASSERT_TRUE(wait_until([&] { return alive.isNull(); }));
    EXPECT_TRUE(urls.opened.empty());
    EXPECT_TRUE(button()->isVisible());

    // The same button opens a new dialog. This time the link is taken, which must open the address
    // exactly once and close the dialog.
    button()->click();
    settle();
    dialog = window->findChild<ReleaseNotesDialog*>();
    ASSERT_NE(dialog, nullptr);
    alive = dialog;
    by_id<QPushButton>(dialog, "release-notes-link")->click();
    ASSERT_TRUE(wait_until([&] { return alive.isNull(); }));
    EXPECT_EQ(urls.opened,
              (std::vector<std::string>{"https://releases.korvane.example/Korvane.exe"}));
}

TEST_F(BannerTest, AnAddressThatIsNotHttpsIsNotOpened) {
    // Without notes the click goes straight to the handler; with notes, in the second half, the
    // address passes through the dialog's link. Both ways are tried, one with a file address and
    // one with plain http, and the recorder must stay empty after both.
    show_banner("1.0.0", "", "file:///C:/Windows/System32/cmd.exe");
    button()->click();
    settle();
    show_banner("1.0.0", R"(,"releaseNotes":"notes")",
                "http://releases.korvane.example/Korvane.exe");
    button()->click();
    settle();
    auto* dialog = window->findChild<ReleaseNotesDialog*>();
    ASSERT_NE(dialog, nullptr);
    by_id<QPushButton>(dialog, "release-notes-link")->click();
    settle();
    EXPECT_TRUE(urls.opened.empty());
}

}  // namespace
}  // namespace korvane::gui
