#pragma once
// Small helpers of the Device page's widgets: texts and colours changed only when they differ,
// so that a redraw leaves a widget that shows the same thing untouched.

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "korvane/app/device_view.hpp"
#include "pages/device_actions.hpp"

class QAbstractButton;

namespace korvane::gui {

inline void set_text(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// A text at the normal size in the tone's colour, in medium weight when asked.
void set_tone(QLabel* label, app::Tone tone, bool medium = false);

// A row in `column` whose first child sits at the left edge and whose last at the right edge.
QHBoxLayout* spread_row(QWidget* column, QWidget*& row);

// A column with this gap (in rem) between its items and no margins.
QVBoxLayout* column_layout(QWidget* widget, double gap);

// Runs one of the actions, when the page has it, on each click of the button.
void on_click(QAbstractButton* button, const std::shared_ptr<const DeviceActions>& actions,
              std::function<void()> DeviceActions::*action);

// Shows, hides, enables and disables the page's widgets without letting the focus wander: Qt
// hands the focus of a control that is hidden or disabled to the next one in the chain, and the
// scroll area then scrolls there, away from where the user works. Here such focus waits on the
// page instead, and goes back to the control once it can take it again (after the request that
// disabled it, say), unless the user has put it elsewhere meanwhile.
class FocusKeeper {
  public:
    explicit FocusKeeper(QWidget* page) : page_(page) {}
    void set_visible(QWidget* widget, bool visible);
    void set_enabled(QWidget* widget, bool enabled);
    // Before `widget` is deleted.
    void release(QWidget* widget);
    // After a redraw.
    void restore();

  private:
    void park_if_inside(QWidget* widget);
    QWidget* page_;
    QPointer<QWidget> parked_;
};

}  // namespace korvane::gui
