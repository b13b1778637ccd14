#include "tab_order.hpp"

#include <QButtonGroup>
#include <QLayout>
#include <QRadioButton>
#include <QScrollArea>
#include <QSet>
#include <QWidget>

#include <algorithm>

namespace korvane::gui::kit {

namespace {

// Also a widget that Tab does not reach now: a button of an exclusive group gets the group's one
// stop when it takes the focus, and keeps its place for then. A widget whose focus goes to a proxy
// is stood in for by the proxy, met as a widget of its own.
bool takes_focus(const QWidget* w) {
    return w->focusPolicy() != Qt::NoFocus && w->focusProxy() == nullptr;
}

class Walk {
  public:
    explicit Walk(QWidget* root) : root_(root) {}

    void widget(QWidget* w) {
        if (w == nullptr || (w != root_ && w->isWindow()) || seen_.contains(w)) return;
        seen_.insert(w);
        if (takes_focus(w)) order_.push_back(w);
        if (QLayout* own = w->layout()) layout(own);
        if (auto* area = qobject_cast<QScrollArea*>(w)) widget(area->widget());
        for (QObject* child : w->children()) {
            if (child->isWidgetType()) widget(static_cast<QWidget*>(child));
        }
    }

    std::vector<QWidget*> take() { return std::move(order_); }

  private:
    void layout(QLayout* l) {
        for (int i = 0; i < l->count(); ++i) {
            QLayoutItem* item = l->itemAt(i);
            if (item == nullptr) continue;
            if (QWidget* w = item->widget()) {
                widget(w);
            } else if (QLayout* inner = item->layout()) {
                layout(inner);
            }
        }
    }

    QWidget* root_;
    QSet<QWidget*> seen_;
    std::vector<QWidget*> order_;
};

// Whether Tab already goes from each widget of `order` to the next one: the first of them that
// follows it in the focus chain.
bool chained(const std::vector<QWidget*>& order) {
    if (order.size() < 2) return true;
    QSet<QWidget*> members(order.begin(), order.end());
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        QWidget* next = order[i]->nextInFocusChain();
        while (next != order[i] && !members.contains(next)) next = next->nextInFocusChain();
        if (next != order[i + 1]) return false;
    }
    return true;
}

// A group of radio buttons is one Tab stop, its chosen button (the first one shown while none is
// chosen), and its arrow keys go from button to button. Qt makes a group so once one of its
// buttons has had the focus, at that button; here it is so from the start.
void stop_at_chosen(const std::vector<QWidget*>& order) {
    QSet<QButtonGroup*> done;
    for (QWidget* w : order) {
        auto* radio = qobject_cast<QRadioButton*>(w);
        QButtonGroup* group = radio != nullptr ? radio->group() : nullptr;
        if (group == nullptr || !group->exclusive() || done.contains(group)) continue;
        done.insert(group);
        QWidget* stop = group->checkedButton();
        if (stop == nullptr || stop->isHidden()) {
            auto first = std::find_if(order.begin(), order.end(), [&](QWidget* b) {
                auto* member = qobject_cast<QRadioButton*>(b);
                return member != nullptr && member->group() == group && !member->isHidden();
            });
            stop = first != order.end() ? *first : radio;
        }
        for (QAbstractButton* b : group->buttons()) {
            const auto policy =
                b == stop ? Qt::StrongFocus : Qt::FocusPolicy(Qt::StrongFocus & ~Qt::TabFocus);
            if (b->focusPolicy() != policy) b->setFocusPolicy(policy);
        }
    }
}

}  // namespace

std::vector<QWidget*> reading_order(QWidget* root) {
    Walk walk(root);
    walk.widget(root);
    return walk.take();
}

void keep_reading_order(QWidget* root) {
    const std::vector<QWidget*> order = reading_order(root);
    stop_at_chosen(order);
    if (chained(order)) return;
    for (std::size_t i = 0; i + 1 < order.size(); ++i) QWidget::setTabOrder(order[i], order[i + 1]);
}

}  // namespace korvane::gui::kit
