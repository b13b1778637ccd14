#pragma once
// A switch: a checkable button drawn as a sliding knob on a track, with its label beside it.
// Its label is also its accessible name.

#include <QAbstractButton>

namespace korvane::gui::kit {

class Switch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit Switch(const QString& label, QWidget* parent = nullptr);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace korvane::gui::kit
