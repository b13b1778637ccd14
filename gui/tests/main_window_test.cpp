/*
 * Drives a real MainWindow through its sidebar items, menu actions, shortcuts and close requests,
 * and reads the result back from the widgets. The fixture builds and shows a new window for each
 * test, with a close guard that counts its calls and answers from allow_close. Navigation tests
 * compare three things that must agree: the page the window reports, the widget in the scroll area
 * and the checked sidebar item. Menu actions and shortcuts take effect through the event loop, so
 * settle() has to run between triggering them and looking at the page.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "kit/group_box.hpp"
#include "kit/sidebar.hpp"
#include "main_window.hpp"
#include "qt_test_support.hpp"
#include "qt_ui.hpp"

namespace korvane::gui {
namespace {

using app::Page;
using testing::by_id;
using testing::settle;

// The default member initializers run before the constructor's body, so ui exists by the time it
// goes into the window's parts. The guard captures `this`, so the window must not outlive the
// fixture's counters.
class MainWindowTest : public ::testing::Test {
  protected:
    MainWindowTest() {
        MainWindow::Parts parts;
        parts.ui = ui;
        parts.confirm_close = [this] {
            ++guard_asked;
            return allow_close;
        };
        // The view is fixed: the Stable channel, not busy, usage data on. The window tests need a
        // settings page to show, not one that changes.
        parts.settings.view = [] { return app::settings_view(app::Channel::Stable, false, true); };
        parts.about.app_version = "0.4.3";
        window = std::make_unique<MainWindow>(std::move(parts));
        window->show();
        settle();
    }
    // The window goes first, while the ui it was given still runs; only then is the ui shut down.
    ~MainWindowTest() override {
        window.reset();
        ui->shut_down();
    }

    // Matches the whole label and gives null when there is none. The tests call methods on the
    // result directly, so a renamed item has to be renamed in them too.
    kit::SidebarItem* item(const char* label) const {
        for (auto* i : window->findChildren<kit::SidebarItem*>()) {
            if (i->text() == QString::fromUtf8(label)) return i;
        }
        return nullptr;
    }
    // The page shown in the content area, and the items checked.
    QWidget* shown() const { return by_id<QScrollArea>(window.get(), "page")->widget(); }
    // Returns a list rather than the first match, so two items checked at once, or none, fail the
    // comparison in expect_page.
    std::vector<QString> checked_items() const {
        std::vector<QString> labels;
        for (auto* i : window->findChildren<kit::SidebarItem*>()) {
            if (i->isChecked()) labels.push_back(i->text());
        }
        return labels;
    }
    // The ASSERT keeps a missing page from being dereferenced, but it leaves only this helper: the
    // calling test carries on after the failure.
    void expect_page(Page page, const char* id, const char* item_label) {
        EXPECT_EQ(window->page(), page);
        ASSERT_NE(shown(), nullptr);
        EXPECT_EQ(shown()->objectName(), QString::fromLatin1(id));
        EXPECT_EQ(checked_items(), (std::vector<QString>{QString::fromUtf8(item_label)}));
    }

    std::shared_ptr<QtUi> ui = std::make_shared<QtUi>();
    bool allow_close = true;
    int guard_asked = 0;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, TheDevicePageAndItsItemAreActiveAtStart) {
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Korvane"));
    expect_page(Page::Device, "device-page", "Device");
    // The items: checkable, in order, two in the menu and two in the footer's "nav-app".
    auto* nav = by_id(window.get(), "nav");
    ASSERT_NE(nav, nullptr);
    EXPECT_EQ(nav->width(), 180);
    auto* footer = by_id(nav, "nav-app");
    ASSERT_NE(footer, nullptr);
    std::vector<QString> labels, in_footer;
    for (auto* i : nav->findChildren<kit::SidebarItem*>()) {
        EXPECT_TRUE(i->isCheckable());
        EXPECT_FALSE(i->icon().isNull());
        labels.push_back(i->text());
        // The items are searched through the whole sidebar, so those in the footer appear in both
        // lists.
        if (footer->isAncestorOf(i)) in_footer.push_back(i->text());
    }
    EXPECT_EQ(labels, (std::vector<QString>{"Device", "J2534 Driver", "Settings", "About"}));
    EXPECT_EQ(in_footer, (std::vector<QString>{"Settings", "About"}));
    // The two items are neighbours in the list, so a gap of more than 100 px shows that the footer
    // stands apart from the menu rather than following straight after it.
    EXPECT_GT(item("Settings")->mapTo(nav, QPoint()).y(),
              item("J2534 Driver")->mapTo(nav, QPoint()).y() + 100);
}

TEST_F(MainWindowTest, TheItemsTheMenuAndTheShortcutsSelectPages) {
    item("J2534 Driver")->click();
    expect_page(Page::J2534Driver, "driver-page", "J2534 Driver");
    // A plain checkable button would uncheck itself on a second click and leave no item active.
    item("J2534 Driver")->click();  // twice: it stays
    expect_page(Page::J2534Driver, "driver-page", "J2534 Driver");

    QTest::keyClick(window.get(), Qt::Key_Comma, Qt::ControlModifier);
    settle();
    expect_page(Page::Settings, "settings-page", "Settings");

    // Back to Device first, so that the check before settle() can tell a deferred change from one
    // made at once.
    item("Device")->click();
    window->about_action()->trigger();
    EXPECT_EQ(window->page(), Page::Device);  // deferred to the end of the dispatch
    settle();
    expect_page(Page::About, "about-page", "About");

    window->settings_action()->trigger();
    settle();
    expect_page(Page::Settings, "settings-page", "Settings");
    window->settings_action()->trigger();
    settle();
    expect_page(Page::Settings, "settings-page", "Settings");
    // Changing pages is not closing: none of the steps above may reach the guard.
    EXPECT_EQ(guard_asked, 0);
}

TEST_F(MainWindowTest, TheMenuKorvane) {
    const QList<QAction*> menus = window->menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus[0]->text(), QStringLiteral("Korvane"));
    std::vector<QString> items;
    for (QAction* a : window->app_menu()->actions()) {
        // Separators have no text to compare, so each is written as "-" and its position is
        // checked along with the items.
        items.push_back(a->isSeparator() ? QStringLiteral("-") : a->text());
    }
    EXPECT_EQ(items, (std::vector<QString>{"About Korvane", "-", QStringLiteral("Settings\u2026"),
                                           "-", "Quit"}));
    EXPECT_EQ(window->settings_action()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(window->quit_action()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_TRUE(window->about_action()->shortcut().isEmpty());
}

TEST_F(MainWindowTest, TheWindowIsCentredAtItsSizeAndKeepsItsMinimum) {
    EXPECT_EQ(window->size(), QSize(760, 560));
    EXPECT_EQ(window->minimumSize(), QSize(640, 480));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Centres are whole pixels, so an odd difference between the screen and the frame can leave
    // them one pixel apart. The frame is measured, not the client area, so a title bar counts.
    EXPECT_LE((window->frameGeometry().center() - screen.center()).manhattanLength(), 1);
    // Asks for less than the minimum in both directions; the window has to stop at 640x480.
    window->resize(300, 200);
    EXPECT_EQ(window->size(), QSize(640, 480));
}

TEST_F(MainWindowTest, TheDriverPageHoldsItsTwoGroupBoxes) {
    item("J2534 Driver")->click();
    settle();
    auto* page = shown();
    auto* layout = qobject_cast<QVBoxLayout*>(page->layout());
    ASSERT_NE(layout, nullptr);
    // With 15 px to the rem, 1.25 rem is 18.75 px, which rounds to 19.
    EXPECT_EQ(layout->contentsMargins(), QMargins(19, 19, 19, 19));  // 1.25 rem
    EXPECT_EQ(layout->spacing(), 15);                                // 1 rem
    std::vector<QString> titles;
    // Direct children only: a group box nested inside another would not count as one of the page's
    // own.
    for (auto* box : page->findChildren<kit::GroupBox*>(Qt::FindDirectChildrenOnly)) {
        titles.push_back(box->title_label()->text());
    }
    EXPECT_EQ(titles, (std::vector<QString>{"J2534 Driver", "Logging"}));
    EXPECT_EQ(window->driver_box()->title_label()->text(), QStringLiteral("J2534 Driver"));
}

TEST_F(MainWindowTest, TheContentScrollsBesideTheSidebar) {
    auto* area = by_id<QScrollArea>(window.get(), "page");
    auto* nav = by_id(window.get(), "nav");
    EXPECT_EQ(area->mapTo(window.get(), QPoint()).x(),
              nav->mapTo(window.get(), QPoint()).x() + 180);
    // At the starting width of 760 px the content gets 760 - 180 = 580 px, with no gap or overlap
    // beside the sidebar.
    EXPECT_EQ(area->width(), window->width() - 180);
    // Far taller than the 560 px window, so the page must scroll. The layout hands the widget to
    // the page, which then owns it.
    auto* tall = new QWidget;
    tall->setMinimumHeight(2000);
    window->device_page()->layout()->addWidget(tall);
    settle();
    EXPECT_TRUE(area->verticalScrollBar()->isVisible());
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
}

TEST_F(MainWindowTest, CloseAndQuitAskTheGuard) {
    allow_close = false;
    // close() returns false when the window refuses the close event, which here means the guard
    // said no.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(guard_asked, 1);

    // Quit has to take the same way as closing: the guard is asked once more, and its refusal
    // keeps the window open.
    window->quit_action()->trigger();
    settle();
    EXPECT_EQ(guard_asked, 2);
    EXPECT_TRUE(window->isVisible());

    allow_close = true;
    EXPECT_TRUE(window->close());
    EXPECT_EQ(guard_asked, 3);
}

}  // namespace
}  // namespace korvane::gui
