#include "build.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "../brand.hpp"
#include "tab_order.hpp"
#include "text_label.hpp"

namespace korvane::gui::kit {

QLabel* text_label(const QString& text, QWidget* parent) {
    auto* label = new TextLabel(parent);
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

// The control the focus waits for on the page, and the Tab keys while it waits: they go on from
// the control's place in the reading order (from the page's start once it is gone), not from
// wherever the page sits in the window's chain, which would be the window's start.
class ParkedFocus : public QObject {
  public:
    explicit ParkedFocus(QWidget* page) : QObject(page), page_(page) {
        page->installEventFilter(this);
    }

    QPointer<QWidget> control;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != page_ || event->type() != QEvent::KeyPress || !page_->hasFocus()) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
        const bool back = key->key() == Qt::Key_Backtab ||
                          (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
        if (!back && key->key() != Qt::Key_Tab) return false;
        QWidget* next = step(!back);
        if (next == nullptr) return false;
        next->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        for (QWidget* w = next->parentWidget(); w != nullptr; w = w->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(next);
        }
        return true;
    }

  private:
    QWidget* step(bool forward) const {
        const std::vector<QWidget*> order = reading_order(page_->window());
        const auto count = static_cast<std::ptrdiff_t>(order.size());
        auto at = std::find(order.begin(), order.end(), control.data());
        std::ptrdiff_t from = at - order.begin();
        if (at == order.end()) {
            // Before the page's first control.
            auto first = std::find_if(order.begin(), order.end(),
                                      [&](QWidget* w) { return page_->isAncestorOf(w); });
            if (first == order.end()) return nullptr;
            from = (first - order.begin()) - (forward ? 1 : 0);
        }
        for (std::ptrdiff_t i = 1; i <= count; ++i) {
            QWidget* w = order[static_cast<std::size_t>(
                ((from + (forward ? i : -i)) % count + count) % count)];
            if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) return w;
        }
        return nullptr;
    }

    QWidget* page_;
};

QWidget* FocusKeeper::parked() const {
    return parked_ != nullptr ? parked_->control.data() : nullptr;
}

namespace {

// Where the focus is in the page's window: the focus itself while the window is active, else the
// control the window gives it back to once it is active again (a prompt over it answered, say).
// Moving it while the window is not active only changes that control.
QWidget* window_focus(const QWidget* page) {
    return page->window()->focusWidget();
}

}  // namespace

void FocusKeeper::park_if_inside(QWidget* widget) {
    QWidget* focused = window_focus(page_);
    if (focused == nullptr || (focused != widget && !widget->isAncestorOf(focused))) return;
    if (parked_ == nullptr) parked_ = new ParkedFocus(page_);
    parked_->control = focused;
    page_->setFocus(Qt::OtherFocusReason);
}

void FocusKeeper::set_visible(QWidget* widget, bool visible) {
    // A widget never shown or hidden by hand follows its parent: hide it all the same.
    const bool set_by_hand = widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
    if (set_by_hand && widget->isHidden() == !visible) return;
    // Shown with its parent all the same, unless that parent shows already: showing it by hand
    // now would polish it and lay it out before the window's own show does that again.
    const QWidget* parent = widget->parentWidget();
    if (visible && !set_by_hand && parent != nullptr && !parent->isVisible()) return;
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
    QWidget* control = parked();
    if (control == widget || (control != nullptr && widget->isAncestorOf(control))) {
        parked_->control = nullptr;
    }
}

void FocusKeeper::stand_in(QWidget* control, int rank) {
    const auto after = std::find_if(stand_ins_.begin(), stand_ins_.end(),
                                    [rank](const StandIn& s) { return s.rank > rank; });
    stand_ins_.insert(after, StandIn{control, rank});
}

void FocusKeeper::hands_on(QWidget* button) {
    hands_on_.emplace_back(button);
}

void FocusKeeper::restore() {
    keep_reading_order(page_->window());
    QWidget* control = parked();
    if (control == nullptr || window_focus(page_) != page_) return;
    if (!control->isVisibleTo(page_)) {
        // Hidden: a button whose operation may end without it hands the focus on to the control
        // that now stands in its place.
        if (std::find(hands_on_.begin(), hands_on_.end(), control) == hands_on_.end()) return;
        for (const StandIn& stand_in : stand_ins_) {
            const QPointer<QWidget>& other = stand_in.control;
            if (other.isNull() || other == control) continue;
            if (!other->isVisibleTo(page_) || !other->isEnabled()) continue;
            other->setFocus(Qt::OtherFocusReason);
            parked_->control = nullptr;
            return;
        }
        return;
    }
    if (!control->isEnabled()) return;
    control->setFocus(Qt::OtherFocusReason);
    parked_->control = nullptr;
}

}  // namespace korvane::gui::kit
