#include "sidebar.hpp"

#include <QButtonGroup>
#include <QVBoxLayout>

#include "../brand.hpp"
#include "build.hpp"

namespace korvane::gui::kit {

SidebarItem::SidebarItem(const QIcon& icon, const QString& label, QWidget* parent)
    : QPushButton(icon, label, parent) {
    setProperty("kit", "sidebar-item");
    setCheckable(true);
    setIconSize(QSize(16, 16));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SidebarItem::focusInEvent(QFocusEvent* event) {
    QPushButton::focusInEvent(event);
    // Qt leaves an exclusive group of buttons one Tab stop, the button that took the focus, and
    // its arrow keys do not reach push buttons that lost theirs: every page of the sidebar keeps
    // a stop of its own.
    if (QButtonGroup* items = group()) {
        for (QAbstractButton* item : items->buttons()) item->setFocusPolicy(Qt::StrongFocus);
    }
}

SidebarMenu::SidebarMenu(QWidget* parent) : QWidget(parent) {
    layout_ = no_margins(new QVBoxLayout(this));
    layout_->setSpacing(2);
}

SidebarItem* SidebarMenu::add_item(const QIcon& icon, const QString& label) {
    auto* item = new SidebarItem(icon, label, this);
    layout_->addWidget(item);
    return item;
}

Sidebar::Sidebar(int width, QWidget* parent) : QFrame(parent) {
    setProperty("kit", "sidebar");
    setFixedWidth(width);
    layout_ = new QVBoxLayout(this);
    const int pad = brand::rem(0.5);
    layout_->setContentsMargins(pad, pad, pad, pad);
    layout_->setSpacing(0);
    layout_->addStretch(1);
}

void Sidebar::set_content(QWidget* content) {
    layout_->insertWidget(0, content);
}

void Sidebar::set_footer(QWidget* footer) {
    layout_->addWidget(footer);
}

}  // namespace korvane::gui::kit
