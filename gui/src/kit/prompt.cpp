#include "prompt.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace korvane::gui::kit {

QMessageBox* open_prompt(QWidget* parent, const QString& message, const QString& detail,
                         const QStringList& answers) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("prompt"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(message);
    box->setText(message);
    box->setInformativeText(detail);
    // The texts may quote what the program was given: shown as they are, never as rich text.
    box->setTextFormat(Qt::PlainText);
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    for (const QString& answer : answers) box->addButton(answer, QMessageBox::AcceptRole);
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return box;
}

}  // namespace korvane::gui::kit
