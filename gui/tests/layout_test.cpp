// Every page of the showcase in every scene, at the window's minimum size and at its size: what
// is shown lies whole inside the content area (which scrolls only down), and no text or control
// is given less room than it needs.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>

#include "korvane/core/runtime.hpp"
#include "main_window.hpp"
#include "qt_test_support.hpp"
#include "showcase.hpp"

namespace korvane::gui {
namespace {

using testing::by_id;

// QLabel and QAbstractButton are separate branches of the widget tree, so at most one cast
// succeeds, and other widgets keep an empty text. The text is cut to 40 characters so a paragraph
// does not flood a failure message. The three-argument arg() fills its places in one pass, so a
// "%1" inside a label's text is not replaced in turn.
QString describe(const QWidget* w) {
    QString text;
    if (const auto* label = qobject_cast<const QLabel*>(w)) text = label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) text = button->text();
    return QStringLiteral("%1 \"%2\" \"%3\"")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text.left(40));
}

// What `w` is short of: empty when it has the room it needs.
QString shortfall(const QWidget* w) {
    const QSize size = w->size();
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
        if (label->text().isEmpty()) return {};
        if (label->wordWrap()) {
            // A wrapped label trades width for height, so one fixed size hint says little. Its
            // height is measured at the width it really has, and its width only against the
            // minimum hint, below which a long word no longer fits.
            const int needed = label->heightForWidth(size.width());
            if (size.height() < needed)
                return QStringLiteral("%1 px high of %2").arg(size.height()).arg(needed);
            const int word = label->minimumSizeHint().width();
            if (size.width() < word)
                return QStringLiteral("%1 px wide of %2").arg(size.width()).arg(word);
            return {};
        }
    } else if (qobject_cast<const QAbstractButton*>(w) == nullptr &&
               qobject_cast<const QLineEdit*>(w) == nullptr) {
        // Containers and other widgets have no text of their own to cut. Labels without wrapping,
        // buttons and line edits go on to the comparison with their size hint.
        return {};
    }
    const QSize needed = w->sizeHint();
    if (size.width() < needed.width() || size.height() < needed.height()) {
        return QStringLiteral("%1x%2 of %3x%4")
            .arg(size.width())
            .arg(size.height())
            .arg(needed.width())
            .arg(needed.height());
    }
    return {};
}

TEST(Layout, EveryPageIsWholeAtTheMinimumAndTheFirstSize) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    Showcase showcase(runtime);
    MainWindow& window = showcase.window();
    auto* area = by_id<QScrollArea>(&window, "page");
    ASSERT_NE(area, nullptr);
    for (const QSize size : {QSize(640, 480), QSize(760, 560)}) {
        window.resize(size);
        ASSERT_EQ(window.size(), size);
        for (const std::string& scene : showcase.scene_names()) {
            SCOPED_TRACE(scene + " at " + std::to_string(size.width()) + "x" +
                         std::to_string(size.height()));
            ASSERT_TRUE(showcase.show(scene));
            const QWidget* page = area->widget();
            // The viewport leaves out a vertical scroll bar that takes up room, so this is the
            // width the page can really use.
            const int width = area->viewport()->width();
            EXPECT_LE(page->width(), width) << "the page is wider than the content area";
            int checked = 0;
            for (const QWidget* w : page->findChildren<QWidget*>()) {
                // Asks only about hiding between the widget and the page, so the widgets of a
                // collapsed section are skipped.
                if (!w->isVisibleTo(page)) continue;
                ++checked;
                // QRect::right() is left + width - 1: a widget 460 px wide at x = 0 ends at 459
                // and just fits a content width of 460.
                const QRect in_page(w->mapTo(page, QPoint(0, 0)), w->size());
                EXPECT_TRUE(in_page.left() >= 0 && in_page.right() < width)
                    << describe(w).toStdString()
                    << " reaches past the content area: " << in_page.left() << " to "
                    << in_page.right() << " of " << width;
                const QWidget* parent = w->parentWidget();
                // (An empty container, a row whose buttons are all hidden, shows nothing.)
                EXPECT_TRUE(w->geometry().isEmpty() || parent->rect().contains(w->geometry()))
                    << describe(w).toStdString() << " is cut by its parent "
                    << describe(parent).toStdString() << ": " << w->geometry().height()
                    << " px high at " << w->geometry().top() << " in " << parent->height();
                const QString short_of = shortfall(w);
                EXPECT_TRUE(short_of.isEmpty())
                    << describe(w).toStdString() << " is cut: " << short_of.toStdString();
            }
            // Without a lower bound, a scene whose widgets are hidden would pass with nothing
            // measured.
            EXPECT_GT(checked, 5);
        }
    }
}

}  // namespace
}  // namespace korvane::gui
