#include "page_area.hpp"

#include <QPainter>
#include <QScrollBar>

#include "../brand.hpp"
#include "tab_order.hpp"

namespace korvane::gui::kit {

namespace {

// Drawn over the area's page and scroll bar, along its edges, and transparent to the mouse.
class Ring : public QWidget {
  public:
    explicit Ring(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int width = brand::kFocusRingWidth;
        p.setPen(QPen(brand::focus_ring(), width));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(rect()).adjusted(width / 2.0, width / 2.0, -width / 2.0, -width / 2.0));
    }
};

}  // namespace

PageArea::PageArea(QWidget* parent) : QScrollArea(parent) {
    // Reached by Tab, never by a click: a click on the page's ground leaves the focus where it is.
    setFocusPolicy(Qt::NoFocus);
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        const Qt::FocusPolicy policy = maximum > 0 ? Qt::TabFocus : Qt::NoFocus;
        if (focusPolicy() == policy) return;
        setFocusPolicy(policy);
        keep_reading_order(window());
    });
    ring_ = new Ring(this);
}

void PageArea::focusInEvent(QFocusEvent* event) {
    QScrollArea::focusInEvent(event);
    ring_->setGeometry(rect());
    ring_->raise();
    ring_->show();
}

void PageArea::focusOutEvent(QFocusEvent* event) {
    QScrollArea::focusOutEvent(event);
    ring_->hide();
}

void PageArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    ring_->setGeometry(rect());
}

}  // namespace korvane::gui::kit
