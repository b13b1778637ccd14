#pragma once
// The window's notification layer: a transparent overlay over its host that stacks short
// messages at the bottom right, each gone after a few seconds.

#include <QWidget>

#include <chrono>

class QLabel;
class QVBoxLayout;

namespace korvane::gui::kit {

class ToastLayer : public QWidget {
    Q_OBJECT
  public:
    explicit ToastLayer(QWidget* host);

    // Shows `text` (objectName "toast") until `lasting` has passed.
    QLabel* push(const QString& text, std::chrono::milliseconds lasting = std::chrono::seconds(6));

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QVBoxLayout* layout_ = nullptr;
};

}  // namespace korvane::gui::kit
