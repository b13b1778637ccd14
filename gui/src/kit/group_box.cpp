/*
 * Builds a framed column that starts with the title label and has room below it for one widget,
 * which set_content swaps.
 */
#include "group_box.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "../brand.hpp"
#include "build.hpp"

namespace korvane::gui::kit {

GroupBox::GroupBox(const QString& title, QWidget* parent) : QFrame(parent) {
    setProperty("kit", "group-box");
    setAccessibleName(title);
    layout_ = new QVBoxLayout(this);
    const int pad = brand::rem(1);
    layout_->setContentsMargins(pad, brand::rem(0.75), pad, pad);
    layout_->setSpacing(brand::rem(0.5));
    title_ = text_label(title, this);
    title_->setProperty("kit", "group-title");
    layout_->addWidget(title_);
}

void GroupBox::set_content(QWidget* content) {
    if (content_ != nullptr) {
        layout_->removeWidget(content_);
        // Deletion waits for the event loop, so content can be replaced from its own signal
        // handler; passing null leaves only the title.
        content_->deleteLater();
    }
    content_ = content;
    if (content_ != nullptr) layout_->addWidget(content_);
}

}  // namespace korvane::gui::kit
