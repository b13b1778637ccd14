#pragma once
// The Logging card of the J2534 Driver page: the debug-logging switch, the button that opens the
// driver's log folder, the description and, after a failed read of j2534.toml, the failure line
// with its note. It shows what `view` gives whenever it is asked to, and its controls hand the
// clicks on.

#include <QWidget>

#include <functional>
#include <memory>

#include "kit/build.hpp"
#include "korvane/app/driver_logging.hpp"
#include "korvane/app/driver_view.hpp"

class QLabel;
class QPushButton;

namespace korvane::gui {

namespace kit {
class Switch;
}

class LoggingCard : public QWidget {
    Q_OBJECT
  public:
    struct Actions {
        std::function<app::LoggingCardView()> view;
        std::function<void(bool on)> set_debug_logging;
        std::function<void()> open_logs_folder;
    };

    explicit LoggingCard(Actions actions, QWidget* parent = nullptr);
    // The DriverLogging entity's card: drawn again whenever it changes; the controls call its
    // operations. The card holds the entity weakly: its owner decides how long it lives.
    explicit LoggingCard(const std::weak_ptr<app::DriverLogging>& logging,
                         QWidget* parent = nullptr);

    void refresh();

  private:
    Actions actions_;
    app::Subscription subscription_;
    kit::FocusKeeper keeper_;
    kit::Switch* switch_ = nullptr;
    QPushButton* open_logs_ = nullptr;
    QLabel* description_ = nullptr;
    QWidget* failure_ = nullptr;
    QLabel* failure_line_ = nullptr;
    QLabel* failure_note_ = nullptr;
};

}  // namespace korvane::gui
