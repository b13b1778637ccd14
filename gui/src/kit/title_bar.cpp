#include "title_bar.hpp"

#include <QHBoxLayout>

#include "../brand.hpp"

namespace korvane::gui::kit {

TitleBar::TitleBar(QWidget* parent) : QFrame(parent) {
    setProperty("kit", "title-bar");
    setFixedHeight(40);
    layout_ = new QHBoxLayout(this);
    // The row: full width, 0.5 rem at its right end, its two children at the two ends.
    layout_->setContentsMargins(brand::rem(0.75), 0, brand::rem(0.5), 0);
    layout_->setSpacing(0);
    layout_->addStretch(1);
}

void TitleBar::set_left(QWidget* widget) {
    layout_->insertWidget(0, widget, 0, Qt::AlignVCenter);
}

void TitleBar::set_right(QWidget* widget) {
    layout_->addWidget(widget, 0, Qt::AlignVCenter);
}

}  // namespace korvane::gui::kit
