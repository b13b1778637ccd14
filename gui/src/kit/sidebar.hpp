#pragma once
// The sidebar: a fixed-width column with a navigation menu at the top and a footer at the
// bottom. A menu is a column of items; an item is a checkable button with an icon and a label,
// checked while its page is shown.

#include <QFrame>
#include <QPushButton>

class QVBoxLayout;

namespace korvane::gui::kit {

class SidebarItem : public QPushButton {
    Q_OBJECT
  public:
    SidebarItem(const QIcon& icon, const QString& label, QWidget* parent = nullptr);

  protected:
    void focusInEvent(QFocusEvent* event) override;
};

class SidebarMenu : public QWidget {
    Q_OBJECT
  public:
    explicit SidebarMenu(QWidget* parent = nullptr);
    SidebarItem* add_item(const QIcon& icon, const QString& label);

  private:
    QVBoxLayout* layout_ = nullptr;
};

class Sidebar : public QFrame {
    Q_OBJECT
  public:
    Sidebar(int width, QWidget* parent = nullptr);
    // The menu at the top, and the footer's content at the bottom.
    void set_content(QWidget* content);
    void set_footer(QWidget* footer);

  private:
    QVBoxLayout* layout_ = nullptr;
};

}  // namespace korvane::gui::kit
