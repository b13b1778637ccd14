/*
 * Lays out up to two items, side by side or, when their hinted widths do not fit, one under the
 * other. The arithmetic is in place: heightForWidth reads its height and setGeometry applies its
 * rectangles, so the height promised and the layout made agree. Geometry and size hints go through
 * shown, which passes over empty slots and hidden items, while count, itemAt and takeAt still
 * report hidden ones.
 */
#include "spread_row.hpp"

#include <QWidget>

#include <algorithm>

#include "../brand.hpp"
#include "build.hpp"

namespace korvane::gui::kit {

namespace {

int height_at(const QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

}  // namespace

SpreadLayout::SpreadLayout(QWidget* parent, Ends ends) : QLayout(parent), ends_(ends) {
    no_margins(this);
    setSpacing(brand::rem(0.5));
}

SpreadLayout::~SpreadLayout() {
    // QLayout leaves its items for the subclass to delete; the widgets they wrap belong to their
    // parent widget and are not deleted here.
    for (QLayoutItem*& item : items_) {
        delete item;
        item = nullptr;
    }
}

void SpreadLayout::addItem(QLayoutItem* item) {
    // The first free slot is filled, so after the start is taken out the next item added becomes
    // the start.
    for (QLayoutItem*& slot : items_) {
        if (slot == nullptr) {
            slot = item;
            invalidate();
            return;
        }
    }
    delete item;  // a row has two ends only
}

int SpreadLayout::count() const {
    return static_cast<int>(std::count_if(items_.begin(), items_.end(),
                                          [](const QLayoutItem* i) { return i != nullptr; }));
}

QLayoutItem* SpreadLayout::itemAt(int index) const {
    for (QLayoutItem* item : items_) {
        // The index counts filled slots, since && leaves it untouched at an empty one: with only
        // the end present, index 0 is the end. Past the last item the result is null, which is how
        // Qt's walks over a layout stop.
        if (item != nullptr && index-- == 0) return item;
    }
    return nullptr;
}

QLayoutItem* SpreadLayout::takeAt(int index) {
    for (QLayoutItem*& item : items_) {
        if (item != nullptr && index-- == 0) {
            QLayoutItem* taken = item;
            item = nullptr;
            invalidate();
            return taken;
        }
    }
    return nullptr;
}

QLayoutItem* SpreadLayout::shown(int index) const {
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    // A widget's item is empty while the widget is hidden, so hiding a part frees its space
    // without removing it from the layout.
    return item != nullptr && !item->isEmpty() ? item : nullptr;
}

bool SpreadLayout::stacked(int width) const {
    const QLayoutItem* start = shown(0);
    const QLayoutItem* end = shown(1);
    if (start == nullptr || end == nullptr) return false;
    // An exact fit stays side by side: with hints of 100 and 60 and a spacing of 8, a width of 168
    // keeps one row and 167 stacks.
    return start->sizeHint().width() + spacing() + end->sizeHint().width() > width;
}

SpreadLayout::Placement SpreadLayout::place(const QRect& rect) const {
    const QLayoutItem* start = shown(0);
    const QLayoutItem* end = shown(1);
    Placement p;
    const int width = rect.width();
    const int end_width = end != nullptr ? std::min(end->sizeHint().width(), width) : 0;
    const int end_height = end != nullptr ? height_at(end, end_width) : 0;
    if (stacked(width)) {
        const int start_height = height_at(start, width);
        p.start = QRect(rect.x(), rect.y(), width, start_height);
        p.end = QRect(rect.x(), rect.y() + start_height + spacing(), end_width, end_height);
        p.height = start_height + spacing() + end_height;
        return p;
    }
    // Side by side: the start takes what the end leaves, or only what it asks for when the end
    // follows it.
    int start_width = end != nullptr ? std::max(0, width - end_width - spacing()) : width;
    if (ends_ == Ends::Together && start != nullptr) {
        start_width = std::min(start_width, start->sizeHint().width());
    }
    const int start_height = start != nullptr ? height_at(start, start_width) : 0;
    // With those hints and a width of 200, Apart gives the start 200 - 60 - 8 = 132 and puts the
    // end at x 140; Together cuts the start to 100 and puts the end at 108.
    const int end_x = ends_ == Ends::Together && start != nullptr
                          ? rect.x() + start_width + spacing()
                          : rect.x() + width - end_width;
    p.height = std::max(start_height, end_height);
    // The parts are centred on the taller of the two, not in the given rectangle, whose height is
    // not read: heights of 20 and 30 put the start 5 down.
    p.start = QRect(rect.x(), rect.y() + (p.height - start_height) / 2, start_width, start_height);
    p.end = QRect(end_x, rect.y() + (p.height - end_height) / 2, end_width, end_height);
    return p;
}

QSize SpreadLayout::sizeHint() const {
    const QLayoutItem* start = shown(0);
    const QLayoutItem* end = shown(1);
    QSize size;
    for (const QLayoutItem* item : {start, end}) {
        if (item == nullptr) continue;
        const QSize hint = item->sizeHint();
        size.setWidth(size.width() + hint.width());
        size.setHeight(std::max(size.height(), hint.height()));
    }
    if (start != nullptr && end != nullptr) size.rwidth() += spacing();
    return size;
}

QSize SpreadLayout::minimumSize() const {
    // Stacked, the row is as narrow as its wider end allows.
    QSize size(0, 0);
    for (const QLayoutItem* item : {shown(0), shown(1)}) {
        if (item == nullptr) continue;
        const QSize least = item->minimumSize();
        size = size.expandedTo(least);
    }
    return size;
}

int SpreadLayout::heightForWidth(int width) const {
    return place(QRect(0, 0, width, 0)).height;
}

void SpreadLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const Placement p = place(rect);
    if (QLayoutItem* start = shown(0)) start->setGeometry(p.start);
    if (QLayoutItem* end = shown(1)) end->setGeometry(p.end);
}

QWidget* spread_row(QWidget* parent, QWidget* start, QWidget* end, SpreadLayout::Ends ends) {
    auto* row = new QWidget(parent);
    auto* layout = new SpreadLayout(row, ends);
    // The order decides the roles: addWidget reaches addItem, which fills the start slot first.
    layout->addWidget(start);
    layout->addWidget(end);
    return row;
}

}  // namespace korvane::gui::kit
