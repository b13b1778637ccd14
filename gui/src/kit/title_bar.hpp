#pragma once
// The title-bar row inside the window, under the system's own decorations: one row whose two
// ends hold what the window puts there.

#include <QFrame>

class QHBoxLayout;

namespace korvane::gui::kit {

class TitleBar : public QFrame {
    Q_OBJECT
  public:
    explicit TitleBar(QWidget* parent = nullptr);
    void set_left(QWidget* widget);
    void set_right(QWidget* widget);

  private:
    QHBoxLayout* layout_ = nullptr;
};

}  // namespace korvane::gui::kit
