#pragma once
// The busy spinner: a loader arc that turns once every 0.8 s while it is shown.

#include <QColor>
#include <QImage>
#include <QWidget>

class QTimer;

namespace korvane::gui::kit {

class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(QWidget* parent = nullptr, int size = 16);
    QSize sizeHint() const override { return {size_, size_}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    int size_;
    int angle_ = 0;
    QTimer* timer_ = nullptr;
    // The tinted arc, kept while the size and colour stay.
    QImage arc_;
    int arc_pixels_ = 0;
    QColor arc_color_;
};

}  // namespace korvane::gui::kit
