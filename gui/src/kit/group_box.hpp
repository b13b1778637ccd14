#pragma once
// A titled group box: a rounded panel with its title above one content widget.

#include <QFrame>

class QLabel;
class QVBoxLayout;

namespace korvane::gui::kit {

class GroupBox : public QFrame {
    Q_OBJECT
  public:
    explicit GroupBox(const QString& title, QWidget* parent = nullptr);

    QLabel* title_label() const { return title_; }
    // Puts `content` under the title, replacing the content there was.
    void set_content(QWidget* content);
    QWidget* content() const { return content_; }

  private:
    QLabel* title_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
};

}  // namespace korvane::gui::kit
