#pragma once
// The widgets' style.

class QStyle;

namespace korvane::gui::kit {

// Fusion, whose own icons (the menu bar's extension button's, say) are read when first drawn
// rather than when asked for: the menu bar asks as it is made, and reading an image loads every
// image plugin, which a start need not wait for.
QStyle* program_style();

}  // namespace korvane::gui::kit
