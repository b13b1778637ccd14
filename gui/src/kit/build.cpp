#include "build.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "../brand.hpp"
#include "tab_order.hpp"

namespace korvane::gui::kit {

QLabel* text_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QVBoxLayout* column_layout(QWidget* widget, double gap) {
    auto* layout = no_margins(new QVBoxLayout(widget));
    layout->setSpacing(brand::rem(gap));
    return layout;
}

QHBoxLayout* row_layout(QWidget* widget, double gap) {
    auto* layout = no_margins(new QHBoxLayout(widget));
    layout->setSpacing(brand::rem(gap));
    return layout;
}

QWidget* column(double gap, QWidget* parent) {
    auto* widget = new QWidget(parent);
    column_layout(widget, gap);
    return widget;
}

QWidget* row(double gap, QWidget* parent) {
    auto* widget = new QWidget(parent);
    row_layout(widget, gap);
    return widget;
}

QPushButton* button(const QString& id, const QString& label, QWidget* parent) {
    auto* b = new QPushButton(label, parent);
    b->setObjectName(id);
    return b;
}

void set_text(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

void set_text(QAbstractButton* button, const QString& text) {
    if (button->text() != text) button->setText(text);
}

void FocusKeeper::park_if_inside(QWidget* widget) {
    QWidget* focused = QApplication::focusWidget();
    if (focused == nullptr || (focused != widget && !widget->isAncestorOf(focused))) return;
    parked_ = focused;
    page_->setFocus(Qt::OtherFocusReason);
}

void FocusKeeper::set_visible(QWidget* widget, bool visible) {
    // A widget never shown or hidden by hand follows its parent: hide it all the same.
    const bool set_by_hand = widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
    if (set_by_hand && widget->isHidden() == !visible) return;
    if (!visible) park_if_inside(widget);
    widget->setVisible(visible);
}

void FocusKeeper::set_enabled(QWidget* widget, bool enabled) {
    if (widget->isEnabled() == enabled) return;
    if (!enabled) park_if_inside(widget);
    widget->setEnabled(enabled);
}

void FocusKeeper::release(QWidget* widget) {
    park_if_inside(widget);
    if (parked_ == widget || (parked_ && widget->isAncestorOf(parked_))) parked_ = nullptr;
}

void FocusKeeper::restore() {
    keep_reading_order(page_->window());
    if (!parked_ || QApplication::focusWidget() != page_) return;
    if (!parked_->isVisibleTo(page_) || !parked_->isEnabled()) return;
    parked_->setFocus(Qt::OtherFocusReason);
    parked_ = nullptr;
}

}  // namespace korvane::gui::kit
