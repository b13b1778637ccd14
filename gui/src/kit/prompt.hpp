#pragma once
// A warning prompt with fixed answers, window-modal and not awaited: the message is the box's
// text, the detail its informative text.

#include <QStringList>

class QMessageBox;
class QWidget;

namespace korvane::gui::kit {

// Opens the prompt over `parent` and returns at once; the box deletes itself once answered.
QMessageBox* open_prompt(QWidget* parent, const QString& message, const QString& detail,
                         const QStringList& answers);

}  // namespace korvane::gui::kit
