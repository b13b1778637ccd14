#pragma once
// Small helpers of the Device page's widgets: texts and colours changed only when they differ,
// so that a redraw leaves a widget that shows the same thing untouched.

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>

#include "korvane/app/device_view.hpp"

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

}  // namespace korvane::gui
