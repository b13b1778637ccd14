#pragma once
// The Tab key follows the reading order: a widget's place in the focus chain is where its layouts
// put it, top to bottom and left to right, and not the order the widgets were made in. The pages
// make their widgets once and move, hide and add them as their views change, so the order is put
// back after every redraw (FocusKeeper::restore does it for the pages).
//
//     kit::keep_reading_order(window);

#include <vector>

class QWidget;

namespace korvane::gui::kit {

// The widgets under `root` that can take the focus, `root` included, in the order of its layouts: a
// layout's items in their order (a row's from the left, a column's from the top), a widget before
// what it holds, a scroll area's page inside it, then the children that no layout places.
// Other windows (dialogs) are left out: they have a chain of their own. Hidden and disabled
// widgets are kept in their place, ready for when they show.
std::vector<QWidget*> reading_order(QWidget* root);

// Puts the focus chain of `root`'s window in reading order from `root` down; does nothing when it
// already is, so a redraw that changed only texts costs a walk over the widgets. A group of radio
// buttons is one stop, its chosen button; the arrow keys go to the others.
void keep_reading_order(QWidget* root);

}  // namespace korvane::gui::kit
