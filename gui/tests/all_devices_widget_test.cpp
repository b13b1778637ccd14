// The all-devices list on the offscreen platform: what it shows for each state of the page, its
// buttons, and that its widgets stay as they are while the rows move on.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "kit/build.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/hw/usb.hpp"
#include "korvane/net/http.hpp"
#include "pages/all_devices_widget.hpp"
#include "qt_test_support.hpp"
#include "qt_ui.hpp"

namespace korvane::gui {
namespace {

namespace row = app::row;
namespace phase = app::phase;
using testing::by_id;

// Every row gets the same bus and port, so rows differ only in serial, firmware and status. Pass
// std::nullopt as the firmware for a device whose version is not known yet.
app::DeviceRow a_row(const char* serial, app::DeviceRowStatus status,
                     std::optional<std::string> firmware = "1.0.0") {
    app::DeviceRow r;
    r.device.info.bus_id = "1";
    r.device.info.ports = {4};
    r.device.info.serial_number = serial;
    r.firmware = std::move(firmware);
    r.status = std::move(status);
    return r;
}

// The steps of an update in the order given. The last one is the version on offer and those before
// it are passed through: {"1.0.1", "1.1.0"} is shown as "Version 1.1.0 is available, through
// 1.0.1".
std::vector<releases::Release> plan(std::initializer_list<const char*> versions) {
    std::vector<releases::Release> steps;
    for (const char* v : versions) {
        releases::Release r;
        r.version = v;
        steps.push_back(std::move(r));
    }
    return steps;
}

// The list shows only the part of a serial before its first hyphen, so the tests look for
// "1b4e28ba", "6fa459ea" and "886313e1".
constexpr const char* kA = "1b4e28ba-2fa1-5d5e-9e0b-0a7e3d8f5c11";
constexpr const char* kB = "6fa459ea-ee8a-5ca4-894e-db77e160355e";
constexpr const char* kC = "886313e1-3b8a-5372-9b90-0c9aee199e5d";

// A page the test sets by hand, and what the widget's buttons did.
struct Page {
    // Changing a field does not reach the widget by itself; the test has to call refresh() or
    // refresh_row() afterwards.
    bool refreshing = false;
    std::optional<std::string> list_error;
    std::vector<app::DeviceRow> rows;
    std::size_t running = 0;
    app::Channel channel = app::Channel::Stable;
    int update_clicks = 0;
    int check_clicks = 0;

    // The callbacks hold `this`, so the page must stay in place and outlive the widget; the tests
    // declare it first.
    AllDevicesWidget::Actions actions() {
        return AllDevicesWidget::Actions{
            .view =
                [this] {
                    return app::all_devices_view(refreshing, list_error, rows, running, channel);
                },
            .row_view = [this](std::size_t index) -> std::optional<app::DeviceRowView> {
                // An index past the end gives no view instead of reading outside `rows`.
                if (index >= rows.size()) return std::nullopt;
                return app::device_row_view(index, rows[index], channel);
            },
            .update_all = [this] { ++update_clicks; },
            .check_all = [this] { ++check_clicks; },
        };
    }
};

// The texts of the labels that are shown, in the widget's order.
std::vector<QString> shown_texts(const QWidget* root) {
    std::vector<QString> texts;
    for (auto* label : root->findChildren<QLabel*>()) {
        // isVisibleTo leaves out labels hidden inside the list whether or not the window itself is
        // on screen. Empty labels are skipped so that a whole-list comparison sees only real text.
        if (label->isVisibleTo(root) && !label->text().isEmpty()) texts.push_back(label->text());
    }
    return texts;
}

// Matches a label's whole text, not a part of it: "50%" is not found in a label that says more
// than that.
bool shows(const QWidget* root, const QString& text) {
    auto texts = shown_texts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// False both for a widget that does not exist and for one that is hidden.
bool shown(const QWidget* root, const char* id) {
    auto* w = by_id(root, id);
    return w != nullptr && w->isVisibleTo(root);
}

// One widget goes through all the states in turn, so anything left over from the state before
// shows up as a failure.
TEST(AllDevicesWidget, ThePageStatesWithTheirButtons) {
    Page page;
    AllDevicesWidget widget(page.actions());
    widget.show();

    page.refreshing = true;
    widget.refresh();
    EXPECT_TRUE(shows(&widget, QStringLiteral("Looking for devices...")));
    EXPECT_FALSE(shown(&widget, "update-all"));
    EXPECT_FALSE(shown(&widget, "check-all"));

    page.refreshing = false;
    page.list_error = "Could not look for devices: the bus went away";
    widget.refresh();
    EXPECT_FALSE(shows(&widget, QStringLiteral("Looking for devices...")));
    EXPECT_TRUE(
        shows(&widget, QStringLiteral("\u2717 Could not look for devices: the bus went away")));
    ASSERT_TRUE(shown(&widget, "check-all"));
    // Retry and Check Again are the same button with another caption, so both count in
    // check_clicks.
    EXPECT_EQ(by_id<QPushButton>(&widget, "check-all")->text(), QStringLiteral("Retry"));
    EXPECT_FALSE(shown(&widget, "update-all"));
    by_id<QPushButton>(&widget, "check-all")->click();
    EXPECT_EQ(page.check_clicks, 1);

    page.list_error.reset();
    widget.refresh();
    // Compares the complete list of texts, which also proves that the error and its mark are gone.
    EXPECT_EQ(shown_texts(&widget),
              (std::vector<QString>{QStringLiteral("No Korvane is plugged in.")}));
    EXPECT_FALSE(shown(&widget, "check-all"));

    // Rows whose checks still run: no buttons yet.
    page.rows = {a_row(kA, row::Available{plan({"1.1.0"})}),
                 a_row(kB, row::Checking{}, std::nullopt),
                 a_row(kC, row::Available{plan({"1.0.1", "1.1.0"})})};
    // One row still checking is enough to hold back both buttons, although the other two already
    // have updates to offer.
    widget.refresh();
    EXPECT_TRUE(shows(&widget, QStringLiteral("Checking for updates...")));
    EXPECT_FALSE(shown(&widget, "update-all"));
    EXPECT_FALSE(shown(&widget, "check-all"));

    page.rows[1].status = row::UpToDate{};
    page.rows[1].firmware = "1.1.0";
    widget.refresh();
    ASSERT_TRUE(shown(&widget, "update-all"));
    // Counts devices, not steps: the two available rows have three steps between them, and the row
    // that is up to date adds nothing.
    EXPECT_EQ(by_id<QPushButton>(&widget, "update-all")->text(),
              QStringLiteral("Update 2 Devices"));
    EXPECT_EQ(by_id<QPushButton>(&widget, "check-all")->text(), QStringLiteral("Check Again"));
    for (const char* text :
         {"1b4e28ba", "Firmware 1.0.0", "Version 1.1.0 is available", "6fa459ea", "Firmware 1.1.0",
          "\u2713 Up to date", "886313e1", "Version 1.1.0 is available, through 1.0.1"}) {
        EXPECT_TRUE(shows(&widget, QString::fromUtf8(text))) << text;
    }
    by_id<QPushButton>(&widget, "update-all")->click();
    EXPECT_EQ(page.update_clicks, 1);

    // While updates run: the notice instead of the buttons.
    page.running = 2;
    page.rows[0].status = row::Restarting{"1.1.0"};
    // The fraction 0.25 is shown as "25%", and the last two numbers, the step and the count of
    // steps, as "(1 of 2)".
    page.rows[2].status = row::Updating{"1.0.1", phase::Downloading{0.25f}, 1, 2};
    widget.refresh();
    EXPECT_TRUE(shows(&widget, QStringLiteral("Keep the devices plugged in and Korvane open until "
                                              "every update finishes. Each device restarts after "
                                              "each update.")));
    EXPECT_FALSE(shown(&widget, "update-all"));
    EXPECT_FALSE(shown(&widget, "check-all"));
    EXPECT_TRUE(shows(&widget, QStringLiteral("Restarting into 1.1.0...")));
    EXPECT_TRUE(shows(&widget, QStringLiteral("Downloading 1.0.1 (1 of 2)")));
    EXPECT_TRUE(shows(&widget, QStringLiteral("25%")));
}

// Holds on to the bar's pointer across refreshes: a list that rebuilt its rows would lose the bar,
// and with it whatever state or focus the row's widgets had.
TEST(AllDevicesWidget, ARowKeepsItsWidgetsWhileItsUpdateMovesOn) {
    Page page;
    page.running = 1;
    page.rows = {a_row(kA, row::Updating{"1.2.0", phase::Writing{0.5f}, 2, 3}),
                 a_row(kB, row::UpToDate{"2.0.1"})};
    // Set before the widget is built, since the channel's name is part of the second row's text
    // from the first drawing on.
    page.channel = app::Channel::Beta;
    AllDevicesWidget widget(page.actions());
    widget.show();

    auto* bar = by_id<QProgressBar>(&widget, "device-progress-0");
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisibleTo(&widget));
    EXPECT_EQ(bar->value(), 50);
    EXPECT_TRUE(shows(&widget, QStringLiteral("Writing 1.2.0 (2 of 3)")));
    EXPECT_TRUE(shows(&widget, QStringLiteral("50%")));
    EXPECT_TRUE(shows(&widget, QStringLiteral("\u2713 Up to date, and newer than Beta (2.0.1)")));
    // Every row has its own bar; one that is not updating shows none.
    auto* other = by_id<QProgressBar>(&widget, "device-progress-1");
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->isVisibleTo(&widget));

    page.rows[0].status = row::Updating{"1.2.0", phase::Writing{0.75f}, 2, 3};
    widget.refresh();
    // The same object with a new value: the row was updated in place, not replaced.
    EXPECT_EQ(by_id<QProgressBar>(&widget, "device-progress-0"), bar);
    EXPECT_EQ(bar->value(), 75);
    EXPECT_TRUE(shows(&widget, QStringLiteral("75%")));
    EXPECT_FALSE(shows(&widget, QStringLiteral("50%")));

    page.rows[0].status = row::Updating{"1.2.0", phase::Finalizing{}, 2, 3};
    // Finalizing carries no fraction, so the bar is hidden and the text ends in dots instead of
    // having a percentage beside it.
    widget.refresh();
    EXPECT_FALSE(bar->isVisibleTo(&widget));
    EXPECT_TRUE(shows(&widget, QStringLiteral("Finalizing 1.2.0 (2 of 3)...")));
    EXPECT_FALSE(shows(&widget, QStringLiteral("Writing 1.2.0 (2 of 3)")));

    page.running = 0;
    page.rows[0].status = row::Failed{"Update failed: The device did not restart"};
    widget.refresh();
    EXPECT_TRUE(shows(&widget, QStringLiteral("\u2717 Update failed: The device did not restart")));
    // The bar is hidden in this state but still belongs to the row, ready for another update.
    EXPECT_EQ(by_id<QProgressBar>(&widget, "device-progress-0"), bar);

    // A listing with fewer devices: the rows that went are gone, bar and all.
    page.rows.pop_back();
    widget.refresh();
    // No event loop runs between the refresh and this lookup, so the row has to be out of the
    // widget tree by the time refresh() returns. `other` must not be used from here on.
    EXPECT_EQ(by_id<QProgressBar>(&widget, "device-progress-1"), nullptr);
    EXPECT_FALSE(shows(&widget, QStringLiteral("6fa459ea")));
}

// Lets the page run ahead of the widget on purpose: whatever still shows an old value was not
// redrawn.
TEST(AllDevicesWidget, ARowThatAloneChangedIsRedrawnAlone) {
    Page page;
    page.running = 2;
    page.rows = {a_row(kA, row::Updating{"1.1.0", phase::Downloading{0.1f}, 1, 1}),
                 a_row(kB, row::Updating{"1.1.0", phase::Writing{0.2f}, 1, 1})};
    AllDevicesWidget widget(page.actions());
    widget.show();
    auto* first = by_id<QProgressBar>(&widget, "device-progress-0");
    auto* second = by_id<QProgressBar>(&widget, "device-progress-1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    // Both rows moved on and the page's footer too, but only the second row is redrawn.
    page.rows[0].status = row::Updating{"1.1.0", phase::Downloading{0.9f}, 1, 1};
    page.rows[1].status = row::Restarting{"1.1.0"};
    page.running = 0;
    widget.refresh_row(1);
    EXPECT_TRUE(shows(&widget, QStringLiteral("Restarting into 1.1.0...")));
    EXPECT_FALSE(second->isVisibleTo(&widget));
    // The page says 0.9 by now; the old 10 proves that the first row was not read again. The
    // notice below likewise stays although `running` is 0.
    EXPECT_EQ(first->value(), 10);
    EXPECT_TRUE(shows(&widget, QStringLiteral("10%")));
    EXPECT_FALSE(shows(&widget, QStringLiteral("90%")));
    EXPECT_TRUE(shows(&widget, QStringLiteral("Keep the devices plugged in and Korvane open until "
                                              "every update finishes. Each device restarts after "
                                              "each update.")));
    // A row the list does not show (yet) is left alone.
    widget.refresh_row(2);
    EXPECT_EQ(by_id(&widget, "device-progress-2"), nullptr);

    widget.refresh_row(0);
    EXPECT_EQ(first->value(), 90);
    EXPECT_TRUE(shows(&widget, QStringLiteral("90%")));
    // Redrawing each row in turn still leaves the footer as it was; only a full refresh() brings
    // it up to date. It then follows `running` and not the rows, whose statuses still say that
    // updates are under way.
    EXPECT_FALSE(shown(&widget, "check-all"));
    widget.refresh();
    EXPECT_TRUE(shown(&widget, "check-all"));
}

// "Update 2 Devices" pressed from the keyboard goes while the updates run; once they end, Check
// Again stands in its place and has the focus, for the next key. So too when the window's close
// was refused meanwhile and its prompt held the focus as the updates ended.
TEST(AllDevicesWidget, UpdateAllFromTheKeyboardHandsTheFocusToCheckAgainOnceTheUpdatesEnd) {
    // Each pass builds its own page and window, so no focus carries over from the pass before.
    for (const bool with_prompt : {false, true}) {
        SCOPED_TRACE(with_prompt ? "a prompt open as they end" : "no prompt");
        Page page;
        page.rows = {a_row(kA, row::Available{plan({"1.1.0"})}),
                     a_row(kB, row::UpToDate{}, "1.1.0"),
                     a_row(kC, row::Available{plan({"1.1.0"})})};
        // The list under the control before it (the chooser's "All devices" row).
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        // Gives the focus somewhere else to go: when a focused button is hidden, Qt passes the
        // focus on to another widget, and the list has to get it back from there.
        column->addWidget(kit::button(QStringLiteral("before"), QStringLiteral("All devices")));
        auto* widget = new AllDevicesWidget(page.actions());
        column->addWidget(widget);
        window.show();
        window.activateWindow();
        // Keyboard focus needs an active window; without this wait the last check could fail for
        // reasons that have nothing to do with the list.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        auto* update = by_id<QPushButton>(widget, "update-all");
        ASSERT_EQ(update->text(), QStringLiteral("Update 2 Devices"));
        update->setFocus(Qt::TabFocusReason);
        QTest::keyClick(update, Qt::Key_Space);
        ASSERT_EQ(page.update_clicks, 1);
        // The click is only counted, so the test itself puts the page into the state of running
        // updates.
        page.running = 2;
        page.rows[0].status = row::Updating{"1.1.0", phase::Writing{0.5f}, 1, 1};
        page.rows[2].status = row::Updating{"1.1.0", phase::Downloading{0.5f}, 1, 1};
        widget->refresh();
        EXPECT_FALSE(shown(widget, "update-all"));

        QMessageBox* prompt = nullptr;
        if (with_prompt) {
            // Opened after the pressed button has gone and before the updates end, so the prompt
            // and not the list has the focus when Check Again appears.
            prompt = testing::open_close_prompt(&window);
            ASSERT_NE(prompt, nullptr);
        }
        page.running = 0;
        page.rows[0].status = row::Updated{"1.1.0"};
        page.rows[2].status = row::Updated{"1.1.0"};
        widget->refresh();
        if (with_prompt) {
            // Answered only after the refresh: the list has to remember that the focus is owed to
            // Check Again until the window can take it back.
            ASSERT_TRUE(testing::answer_prompt(prompt, &window));
        }
        EXPECT_FALSE(shown(widget, "update-all"));
        ASSERT_TRUE(shown(widget, "check-all"));
        EXPECT_EQ(QApplication::focusWidget(), by_id(widget, "check-all"));
    }
}

// Where a widget lies in the list's coordinates.
QRect placed(const QWidget* w, const QWidget* root) {
    return QRect(w->mapTo(root, QPoint(0, 0)), w->size());
}

// A row's status line changes its part on its own: once the page is laid out again, the part
// shown has the room it asks for, and the next row starts below it.
TEST(AllDevicesWidget, TheStatusShownHasItsRoomOnceTheListIsLaidOut) {
    Page page;
    page.rows = {a_row(kA, row::Available{plan({"1.1.0"})}), a_row(kB, row::UpToDate{})};
    // On a page that gives the list the height it asks for, no more.
    QWidget holder;
    auto* column = new QVBoxLayout(&holder);
    auto* list = new AllDevicesWidget(page.actions(), &holder);
    column->addWidget(list);
    column->addStretch(1);
    // The width decides where the long note wraps. The height is more than the list needs, and the
    // stretch takes the rest, so spare room cannot hide a part that asks for too little.
    holder.resize(420, 800);
    holder.show();
    // Layout changes are applied through posted events, so sizes are measured only after these
    // have run; the same holds after each refresh_row below.
    testing::settle();
    AllDevicesWidget& widget = *list;

    // True if the part is visible, is at least as high as it needs to be and ends above the second
    // row's serial. A wrapping label's need depends on its width, hence heightForWidth where the
    // part supports it.
    auto fits = [&](const QWidget* part) {
        if (!part->isVisibleTo(&widget)) return false;
        const int needed = part->hasHeightForWidth() ? part->heightForWidth(part->width())
                                                     : part->sizeHint().height();
        const QWidget* next = nullptr;
        for (auto* label : widget.findChildren<QLabel*>()) {
            if (label->text() == QStringLiteral("6fa459ea")) next = label;
        }
        // QRect's bottom() is the last row of pixels inside: a part at 40 that is 20 high ends at
        // 59, so the next label may start at 60 at the earliest.
        return part->height() >= needed && next != nullptr &&
               placed(part, &widget).bottom() < placed(next, &widget).top();
    };
    // Finds a label by its whole text even when it is hidden; fits() is what checks the
    // visibility.
    auto label = [&](const QString& text) -> QWidget* {
        for (auto* l : widget.findChildren<QLabel*>()) {
            if (l->text() == text) return l;
        }
        return nullptr;
    };
    ASSERT_NE(label(QStringLiteral("Version 1.1.0 is available")), nullptr);
    EXPECT_TRUE(fits(label(QStringLiteral("Version 1.1.0 is available"))));

    // A taller part: the step, its percentage and the bar.
    page.running = 1;
    page.rows[0].status = row::Updating{"1.1.0", phase::Writing{0.5f}, 1, 1};
    widget.refresh_row(0);
    testing::settle();
    auto* bar = by_id<QProgressBar>(&widget, "device-progress-0");
    ASSERT_NE(bar, nullptr);
    // Measures the bar's parent, which holds the text of the step and the percentage as well, not
    // the bar alone.
    EXPECT_TRUE(fits(bar->parentWidget()));

    // A note that wraps onto several lines at the list's width.
    page.running = 0;
    page.rows[0].status = row::Failed{
        "Update failed: a reason long enough to wrap onto more than one line at the width of the "
        "list, and onto a third one too, as some errors of the system are"};
    widget.refresh_row(0);
    testing::settle();
    QWidget* note = label(QStringLiteral(
        "\u2717 Update failed: a reason long enough to wrap onto more than one line at the width "
        "of the list, and onto a third one too, as some errors of the system are"));
    ASSERT_NE(note, nullptr);
    // More than two line heights means that the note really wrapped onto a third line; without
    // that, the check of its room would prove little.
    EXPECT_GT(note->height(), 2 * note->fontMetrics().height());
    EXPECT_TRUE(fits(note));
    EXPECT_FALSE(bar->isVisibleTo(&widget));
}

// A USB layer with no bus behind it: every listing fails.
class NoBus final : public usb::Backend {
  public:
    std::string_view name() const override { return "no bus"; }
    rt::Async<std::expected<std::vector<usb::DeviceInfo>, usb::Error>> list() override {
        // The message ends up in the page's error text, where the last test looks for it.
        co_return std::unexpected(usb::Error{usb::Error::Kind::Io, "no bus here"});
    }
    std::expected<usb::Watch, usb::Error> watch() override {
        return std::unexpected(usb::Error{usb::Error::Kind::Unsupported, "no bus here"});
    }
    rt::Async<std::expected<usb::Device, usb::Error>> open(const usb::DeviceInfo&) override {
        co_return std::unexpected(usb::Error{usb::Error::Kind::Io, "no bus here"});
    }
};

// Runs the widget on a real page entity, with a worker thread and the Qt queue between them,
// instead of the hand-set Page.
TEST(AllDevicesWidget, FollowsThePageEntityAndCallsIt) {
    // Declared first and so destroyed last: the context keeps a plain pointer to it.
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    auto ui = std::make_shared<QtUi>();
    app::AllDevicesContext context;
    context.runtime = &runtime;
    context.ui = ui;
    context.usb = std::make_shared<NoBus>();
    context.client =
        std::make_shared<const http::Client>(*http::Client::create(http::ClientOptions{}));
    context.releases_base_url = "https://releases.korvane.example";
    auto page = app::AllDevices::create(std::move(context));
    AllDevicesWidget widget(page);
    widget.show();

    page->refresh();
    // Certain even if the worker has already failed, because work posted through QtUi runs only
    // when this thread's event loop does, and that starts with the wait below.
    EXPECT_TRUE(shows(&widget, QStringLiteral("Looking for devices...")));
    const QString failed = QStringLiteral("\u2717 Could not look for devices: no bus here");
    ASSERT_TRUE(testing::wait_until([&] { return shows(&widget, failed); }));
    // Retry lists again at once.
    by_id<QPushButton>(&widget, "check-all")->click();
    // The click itself puts the page back into looking, before any event is handled; the second
    // failure then has to come through the queue again.
    EXPECT_TRUE(page->refreshing());
    EXPECT_TRUE(shows(&widget, QStringLiteral("Looking for devices...")));
    ASSERT_TRUE(testing::wait_until([&] { return shows(&widget, failed); }));
    // Drops work still queued before the widget and the page are destroyed at the end of the test.
    ui->shut_down();
}

}  // namespace
}  // namespace korvane::gui
