// The keyboard as a user meets it in every scene of the showcase: Tab reaches every control in
// reading order (the title bar, the sidebar, then the page from the top, each line from the left)
// and back to the start, and wherever it lands the focus shows as a ring that stands at least 3:1
// (relative luminance, as the accessibility guidelines measure it) against what surrounds it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QImage>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "brand.hpp"
#include "kit/build.hpp"
#include "kit/tab_order.hpp"
#include "korvane/core/runtime.hpp"
#include "main_window.hpp"
#include "qt_test_support.hpp"
#include "release_notes.hpp"
#include "showcase.hpp"

namespace korvane::gui {
namespace {

using testing::by_id;

double luminance(QRgb rgb) {
    auto channel = [](int value) {
        const double v = value / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) +
           0.0722 * channel(qBlue(rgb));
}

double contrast(QRgb a, QRgb b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string hex(QRgb rgb) {
    return QColor(rgb).name().toStdString();
}

// What took the focus changed in a picture of a control and its surroundings: the ring (the
// pixels that changed to the colour most of them changed to), the colours it stands against
// (the unchanged pixels next to it, inside and outside) and those it covers (the same pixels
// without the focus).
struct Indication {
    QRgb ring = 0;
    int pixels = 0;
    QRect bounds;
    std::map<QRgb, int> beside;
    std::map<QRgb, int> covered;
};

// `control` is where the control lies in the pictures: its ring is what changed along its edges
// (inside it, a text field's text is selected as well).
Indication indication(const QImage& without, const QImage& with, const QRect& control) {
    Indication found;
    std::map<QRgb, int> changed;
    const QRect inner = control.adjusted(4, 4, -4, -4);
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (inner.contains(x, y)) continue;
            if (with.pixel(x, y) != without.pixel(x, y)) ++changed[with.pixel(x, y)];
        }
    }
    if (changed.empty()) return found;
    found.ring = std::max_element(changed.begin(), changed.end(), [](auto& a, auto& b) {
                     return a.second < b.second;
                 })->first;
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (with.pixel(x, y) != found.ring || without.pixel(x, y) == found.ring) continue;
            ++found.pixels;
            found.bounds |= QRect(x, y, 1, 1);
            ++found.covered[without.pixel(x, y)];
            for (const QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                const QPoint next = QPoint(x, y) + step;
                if (!with.rect().contains(next)) continue;
                const QRgb there = with.pixel(next);
                if (there == without.pixel(next)) ++found.beside[there];
            }
        }
    }
    return found;
}

// The lowest contrast between the ring and the colours of `colours` that make up at least a
// twentieth of them (fewer are the blend of an antialiased edge), and that colour.
std::pair<double, QRgb> least_contrast(QRgb ring, const std::map<QRgb, int>& colours) {
    int total = 0;
    for (const auto& [colour, count] : colours) total += count;
    std::pair<double, QRgb> least{1e9, 0};
    for (const auto& [colour, count] : colours) {
        if (count * 20 < total) continue;
        least = std::min(least, std::pair{contrast(ring, colour), colour});
    }
    return least;
}

// Where the window's pixels around `w` are read: a few beyond its edges.
QRect around(QWidget* window, QWidget* w) {
    const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
    return r.adjusted(-4, -4, 4, 4).intersected(window->rect());
}

QImage pixels(QWidget* window, const QRect& area) {
    return window->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
}

// `w` has the focus: its ring, read from the window with the focus and without it.
Indication read_ring(QWidget* window, QWidget* w) {
    const QRect area = around(window, w);
    const QImage with = pixels(window, area);
    w->clearFocus();
    const QImage without = pixels(window, area);
    w->setFocus(Qt::TabFocusReason);
    const QRect control(w->mapTo(window, QPoint(0, 0)) - area.topLeft(), w->size());
    return indication(without, with, control);
}

// Checks the ring of the focused `w`; returns the colours it stands against.
std::map<QRgb, int> expect_ring(QWidget* window, QWidget* w, const std::string& what) {
    SCOPED_TRACE(what);
    const Indication ring = read_ring(window, w);
    EXPECT_GT(ring.pixels, 0) << "no focus shows";
    if (ring.pixels == 0) return {};
    // A ring all around the control (around its content where the row gives it more room),
    // at least a pixel thick (the antialiased arcs of its rounded corners not counted).
    const int content_width = std::min(w->width(), w->sizeHint().width());
    EXPECT_GE(ring.bounds.width(), content_width - 2) << "the ring is not around the control";
    EXPECT_GE(ring.bounds.height(), w->height() - 2) << "the ring is not around the control";
    const int corners = 8 * (brand::theme().radius + 2);
    EXPECT_GE(ring.pixels, 2 * (ring.bounds.width() + ring.bounds.height()) - corners)
        << "the ring is not closed";
    const auto [beside, against] = least_contrast(ring.ring, ring.beside);
    EXPECT_GE(beside, 3.0) << "the ring " << hex(ring.ring) << " beside " << hex(against);
    const auto [covered, over] = least_contrast(ring.ring, ring.covered);
    EXPECT_GE(covered, 3.0) << "the ring " << hex(ring.ring) << " over " << hex(over);
    return ring.beside;
}

std::string describe(const QWidget* w) {
    QString text;
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) text = button->text();
    return QStringLiteral("%1 #%2 \"%3\"")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text)
        .toStdString();
}

// The three parts of the window that Tab goes through in turn.
struct Parts {
    explicit Parts(MainWindow& window)
        : window(&window),
          sidebar(by_id(&window, "nav")),
          page(by_id<QScrollArea>(&window, "page")) {
        for (auto* w : window.findChildren<QWidget*>()) {
            if (w->property("kit").toString() == QLatin1String("title-bar")) title_bar = w;
        }
    }

    int part_of(const QWidget* w) const {
        if (title_bar->isAncestorOf(w)) return 0;
        if (sidebar->isAncestorOf(w)) return 1;
        if (w == page || page->isAncestorOf(w)) return 2;
        return 3;
    }
    // Where `w` lies in its part: in the window for the title bar and the sidebar, on the page
    // for the page's (which scrolls as Tab moves); the page area itself first of all.
    QRect place(const QWidget* w) const {
        if (w == page) return QRect(0, -1000, 1, 1);
        const QWidget* in = part_of(w) == 2 ? page->widget() : window;
        return QRect(w->mapTo(in, QPoint(0, 0)), w->size());
    }

    // Scrolls the page to `w` when it lies there, as Tab does.
    void bring_into_view(QWidget* w) const {
        if (page->widget()->isAncestorOf(w)) page->ensureWidgetVisible(w);
    }

    MainWindow* window;
    QWidget* title_bar = nullptr;
    QWidget* sidebar;
    QScrollArea* page;
};

// Whether `a` comes before `b` in reading order: above it, or on its line and to its left.
bool reads_before(const QRect& a, const QRect& b) {
    if (a.bottom() < b.top()) return true;
    if (b.bottom() < a.top()) return false;
    return a.right() < b.left();
}

// The Tab stop a control is part of: the control, or for a radio button its group, which Tab
// enters once (its arrow keys go from one button to the next).
const QObject* stop_of(const QWidget* w) {
    if (const auto* radio = qobject_cast<const QRadioButton*>(w); radio && radio->group()) {
        return radio->group();
    }
    return w;
}

// Every stop Tab can reach now: the controls shown, enabled and taking the focus by Tab.
std::set<const QObject*> tab_stops(QWidget* window) {
    std::set<const QObject*> stops;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const bool tab = (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus ||
                         (qobject_cast<QRadioButton*>(w) && w->focusPolicy() != Qt::NoFocus);
        if (w->window() == window && w->isVisibleTo(window) && w->isEnabled() && tab) {
            stops.insert(stop_of(w));
        }
    }
    return stops;
}

class FocusTest : public ::testing::Test {
  protected:
    FocusTest() {
        window.resize(640, 480);
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // Tabs from the first control in the window's reading order that Tab reaches round to it
    // again, with the controls on the way.
    std::vector<QWidget*> tab_round(const std::set<const QObject*>& stops) {
        std::vector<QWidget*> round;
        const std::vector<QWidget*> order = kit::reading_order(&window);
        auto starts = std::find_if(order.begin(), order.end(), [&](QWidget* w) {
            return w->isVisible() && (w->focusPolicy() & Qt::TabFocus) && stops.contains(w);
        });
        if (starts == order.end()) return round;
        QWidget* first = *starts;
        first->setFocus(Qt::TabFocusReason);
        const std::size_t at_most = stops.size() + 2;
        for (QWidget* at = first; round.size() <= at_most;) {
            round.push_back(at);
            QTest::keyClick(at, Qt::Key_Tab);
            at = QApplication::focusWidget();
            if (at == nullptr || at == first) break;
        }
        return round;
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
    Showcase showcase{runtime};
    MainWindow& window = showcase.window();
};

TEST_F(FocusTest, TabGoesRoundEveryControlOfEveryPageInReadingOrderAndEachShowsItsRing) {
    const Parts parts(window);
    ASSERT_NE(parts.title_bar, nullptr);
    ASSERT_NE(parts.sidebar, nullptr);
    ASSERT_NE(parts.page, nullptr);
    // Each scene after the one before it and after the one after it: the order holds after
    // redraws that add, move and remove controls.
    std::vector<std::string> scenes = showcase.scene_names();
    std::vector<std::string> backwards(scenes.rbegin(), scenes.rend());
    scenes.insert(scenes.end(), backwards.begin() + 1, backwards.end());
    for (const std::string& scene : scenes) {
        SCOPED_TRACE(scene);
        ASSERT_TRUE(showcase.show(scene));
        const std::set<const QObject*> stops = tab_stops(&window);
        const std::vector<QWidget*> round = tab_round(stops);
        // The page area is a stop only while there is more of the page to scroll to.
        EXPECT_EQ(stops.contains(parts.page),
                  parts.page->widget()->height() > parts.page->viewport()->height());

        std::set<const QObject*> reached;
        for (const QWidget* w : round) reached.insert(stop_of(w));
        EXPECT_EQ(reached, stops) << "Tab does not reach every control";
        EXPECT_EQ(round.size(), stops.size()) << "Tab does not go round each control once";
        for (QWidget* w : round) {
            auto* radio = qobject_cast<QRadioButton*>(w);
            if (radio == nullptr || radio->group()->checkedButton() == nullptr) continue;
            EXPECT_TRUE(radio->isChecked())
                << "Tab enters the group at " << describe(w) << ", not at its chosen button";
        }
        for (std::size_t i = 0; i < round.size(); ++i) {
            QWidget* w = round[i];
            EXPECT_NE(parts.part_of(w), 3) << describe(w) << " is outside the three parts";
            for (std::size_t j = i + 1; j < round.size(); ++j) {
                const int a = parts.part_of(w);
                const int b = parts.part_of(round[j]);
                const bool wrong =
                    a != b ? a > b : reads_before(parts.place(round[j]), parts.place(w));
                EXPECT_FALSE(wrong) << describe(round[j]) << " comes after " << describe(w);
            }
        }
        // Every stop shows that it has the focus.
        for (QWidget* w : round) {
            w->setFocus(Qt::TabFocusReason);
            parts.bring_into_view(w);
            expect_ring(&window, w, describe(w));
        }
    }
}

TEST_F(FocusTest, TheRingOnTheAccentButtonsAndTheSwitchesStandsOutFromTheirGround) {
    const QRgb accent = brand::theme().color(QStringLiteral("primary.background")).rgb();
    struct Case {
        const char* scene;
        const char* id;
        bool on_accent;  // the ring lies on the accent red
    };
    const Case cases[] = {
        {"device", "app-update", true},    // in the title bar
        {"device", "start-update", true},  // "Install Updates", on a card
        {"settings", "telemetry", false},  // the usage-data switch
        {"driver", "driver-debug-logging", false},
    };
    const Parts parts(window);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(showcase.show(c.scene));
        QWidget* w = by_id(&window, c.id);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->isVisible());
        w->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(w->hasFocus());
        parts.bring_into_view(w);
        const std::map<QRgb, int> beside = expect_ring(&window, w, c.id);
        EXPECT_EQ(beside.contains(accent), c.on_accent) << "measured against the accent";
    }
}

TEST_F(FocusTest, TheReleaseNotesDialogTabsFromItsTextToItsButtonsWithTheRingOnEach) {
    ASSERT_TRUE(showcase.show("about"));
    by_id<QAbstractButton>(&window, "app-update")->click();
    Showcase::settle();
    auto* dialog = window.findChild<ReleaseNotesDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    QWidget* text = by_id(dialog, "release-notes-text");
    text->setFocus(Qt::TabFocusReason);
    // (Inside the text, Tab goes from link to link first.)
    std::vector<QWidget*> round{text};
    for (int presses = 0; presses < 10; ++presses) {
        QTest::keyClick(round.back(), Qt::Key_Tab);
        QWidget* at = QApplication::focusWidget();
        if (at == nullptr || (at == text && round.size() > 1)) break;
        if (at != round.back()) round.push_back(at);
    }
    const std::vector<QWidget*> expected{text, by_id(dialog, "release-notes-later"),
                                         by_id(dialog, "release-notes-link")};
    EXPECT_EQ(round, expected);
    for (QWidget* w : round) {
        w->setFocus(Qt::TabFocusReason);
        expect_ring(dialog, w, describe(w));
    }
    dialog->close();
}

// A control with the focus is hidden or deleted by a redraw, so the focus waits on its page: Tab
// and Shift+Tab go on from where the control was, not from where the page sits in the chain.
TEST(FocusKeeper, TabWhileTheFocusWaitsOnThePageGoesOnFromTheControlsPlace) {
    struct Case {
        bool deleted;  // else hidden
        bool back;
        const char* lands_on;
    };
    const Case cases[] = {
        {false, false, "c"},
        {false, true, "a"},
        {true, false, "a"},  // gone: from the page's start
        {true, true, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.deleted ? "deleted" : "hidden") + (c.back ? ", back" : ""));
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->addWidget(kit::button(QStringLiteral("before"), QStringLiteral("Before")));
        auto* page = new QWidget;
        auto* rows = new QVBoxLayout(page);
        for (const char* id : {"a", "b", "c"}) {
            rows->addWidget(kit::button(QString::fromLatin1(id), QString::fromLatin1(id)));
        }
        column->addWidget(page);
        column->addWidget(kit::button(QStringLiteral("after"), QStringLiteral("After")));
        kit::FocusKeeper keeper(page);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        keeper.restore();

        QWidget* b = by_id(page, "b");
        b->setFocus(Qt::TabFocusReason);
        if (c.deleted) {
            keeper.release(b);
            delete b;
        } else {
            keeper.set_visible(b, false);
        }
        ASSERT_TRUE(page->hasFocus());
        QTest::keyClick(page, c.back ? Qt::Key_Backtab : Qt::Key_Tab);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), QString::fromLatin1(c.lands_on));
    }
}

// A button whose operation ended without it hands its waiting focus to the stand-in shown in its
// place; any other control's focus waits for the control to come back, and a stand-in hidden or
// disabled takes nothing.
TEST(FocusKeeper, AButtonGoneForGoodHandsTheFocusToTheControlInItsPlace) {
    struct Case {
        const char* what;
        bool hands_on;
        bool stand_in_enabled;
        const char* lands_on;  // "" : the focus still waits on the page
    };
    const Case cases[] = {
        {"handed on", true, true, "retry"},
        {"not handed on", false, true, ""},
        {"the stand-in disabled", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* page = new QWidget;
        auto* rows = new QVBoxLayout(page);
        QPushButton* install = kit::button(QStringLiteral("install"), QStringLiteral("Install"));
        QPushButton* retry = kit::button(QStringLiteral("retry"), QStringLiteral("Retry"));
        QPushButton* check = kit::button(QStringLiteral("check"), QStringLiteral("Check Again"));
        for (QPushButton* b : {install, retry, check}) rows->addWidget(b);
        column->addWidget(page);
        kit::FocusKeeper keeper(page);
        keeper.stand_in(retry);
        keeper.stand_in(check);
        if (c.hands_on) keeper.hands_on(install);
        keeper.set_visible(retry, false);
        keeper.set_visible(check, false);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        install->setFocus(Qt::TabFocusReason);
        keeper.set_visible(install, false);  // the click's operation runs
        keeper.restore();
        ASSERT_TRUE(page->hasFocus());
        keeper.set_visible(retry, true);  // it ended: Retry stands where Install was
        keeper.set_enabled(retry, c.stand_in_enabled);
        keeper.restore();
        if (*c.lands_on == '\0') {
            EXPECT_TRUE(page->hasFocus());
        } else {
            ASSERT_NE(QApplication::focusWidget(), nullptr);
            EXPECT_EQ(QApplication::focusWidget()->objectName(), QString::fromLatin1(c.lands_on));
        }
    }
}

// A prompt over the window holds the focus while the page redraws: the focus waiting on the page
// (or on a control the redraw hides then) is where it would be without the prompt once the prompt
// is answered, on the stand-in of a button gone or on a control back again, never on a control
// gone.
TEST(FocusKeeper, WhatARedrawDidToTheFocusWhileAPromptWasOpenHoldsOnceItIsAnswered) {
    struct Case {
        const char* what;
        bool before_prompt;    // Install goes (or is disabled) before the prompt opens
        bool disabled;         // else hidden
        bool retry_shows;      // Retry stands in Install's place
        const char* lands_on;  // "" : the focus waits on the page
    };
    const Case cases[] = {
        {"gone before the prompt", true, false, true, "retry"},
        {"gone while the prompt is open", false, false, true, "retry"},
        {"disabled, enabled again while the prompt is open", true, true, false, "install"},
        {"gone while the prompt is open, nothing in its place", false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->addWidget(kit::button(QStringLiteral("before"), QStringLiteral("Before")));
        auto* page = new QWidget;
        auto* rows = new QVBoxLayout(page);
        // Retry before Install in the chain: Qt's own choice for a focus gone is the control after.
        QPushButton* retry = kit::button(QStringLiteral("retry"), QStringLiteral("Retry"));
        QPushButton* install = kit::button(QStringLiteral("install"), QStringLiteral("Install"));
        for (QPushButton* b : {retry, install}) rows->addWidget(b);
        column->addWidget(page);
        column->addWidget(kit::button(QStringLiteral("after"), QStringLiteral("After")));
        kit::FocusKeeper keeper(page);
        keeper.stand_in(retry);
        keeper.hands_on(install);
        keeper.set_visible(retry, false);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        install->setFocus(Qt::TabFocusReason);
        auto operation_starts = [&] {
            if (c.disabled) {
                keeper.set_enabled(install, false);
            } else {
                keeper.set_visible(install, false);
            }
            keeper.restore();
        };
        if (c.before_prompt) operation_starts();
        QMessageBox* prompt = testing::open_close_prompt(&window);
        ASSERT_NE(prompt, nullptr);
        if (!c.before_prompt) operation_starts();
        // The operation ends while the prompt is open.
        if (c.disabled) keeper.set_enabled(install, true);
        if (c.retry_shows) keeper.set_visible(retry, true);
        keeper.restore();
        EXPECT_EQ(QApplication::activeWindow(), prompt) << "the prompt keeps the focus";

        ASSERT_TRUE(testing::answer_prompt(prompt, &window));
        if (*c.lands_on == '\0') {
            EXPECT_TRUE(page->hasFocus());
        } else {
            ASSERT_NE(QApplication::focusWidget(), nullptr);
            EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), c.lands_on);
        }
    }
}

}  // namespace
}  // namespace korvane::gui
