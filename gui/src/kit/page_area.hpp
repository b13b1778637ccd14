#pragma once
// The scrolling area the window shows its current page in. It is a Tab stop only while its page
// is taller than it, so that the keys can scroll to what lies below the last control, and it then
// shows its focus as a ring along its edges; a page that fits adds no stop of its own.

#include <QScrollArea>

namespace korvane::gui::kit {

class PageArea : public QScrollArea {
    Q_OBJECT
  public:
    explicit PageArea(QWidget* parent = nullptr);

  protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* ring_ = nullptr;
};

}  // namespace korvane::gui::kit
