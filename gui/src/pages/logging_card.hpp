#pragma once
// The Logging card of the J2534 Driver page: the debug-logging switch, the button that opens the
// driver's log folder, the description and, after a failed read of j2534.toml, the failure line
// with its note. Drawn from the DriverLogging entity whenever it changes.

#include <QWidget>

#include <memory>

#include "korvane/app/driver_logging.hpp"

class QLabel;
class QPushButton;

namespace korvane::gui {

namespace kit {
class Switch;
}

class LoggingCard : public QWidget {
    Q_OBJECT
  public:
    explicit LoggingCard(std::shared_ptr<app::DriverLogging> logging, QWidget* parent = nullptr);
    void refresh();

  private:
    std::shared_ptr<app::DriverLogging> logging_;
    app::Subscription subscription_;
    kit::Switch* switch_ = nullptr;
    QPushButton* open_logs_ = nullptr;
    QWidget* failure_ = nullptr;
    QLabel* failure_line_ = nullptr;
    QLabel* failure_note_ = nullptr;
};

}  // namespace korvane::gui
