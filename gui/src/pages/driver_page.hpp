#pragma once
// The J2534 Driver page's content: the installed driver, the published one with the install or
// update button, the download's progress, the installer step and failures. It keeps no state of
// its own: it shows what `view` gives whenever it is asked to, and its buttons hand the clicks on.
// The widgets of every state are made once; a redraw shows the current state's and changes only
// what differs.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "kit/build.hpp"
#include "korvane/app/driver.hpp"
#include "korvane/app/driver_view.hpp"
#include "pages/page_widgets.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace korvane::gui {

namespace kit {
class BusyLine;
}

class DriverPage : public QWidget {
    Q_OBJECT
  public:
    struct Actions {
        std::function<app::DriverPageView()> view;
        std::function<void()> check;
        std::function<void(const releases::DriverRelease& release)> install;
    };

    explicit DriverPage(Actions actions, QWidget* parent = nullptr);
    // The Driver entity's page: drawn again whenever it changes; the buttons call its
    // operations. The page holds the entity weakly: its owner decides how long it lives.
    explicit DriverPage(const std::weak_ptr<app::Driver>& driver, QWidget* parent = nullptr);

    void refresh();

  private:
    void show_action(const app::DriverPageView& view);

    Actions actions_;
    app::Subscription subscription_;
    kit::FocusKeeper keeper_;
    QVBoxLayout* layout_ = nullptr;

    kit::BusyLine* busy_ = nullptr;  // Checking, Installing
    // Ready: the installed line, the notes button and the action button, then the note.
    QWidget* ready_row_ = nullptr;
    QLabel* installed_ = nullptr;
    QWidget* actions_box_ = nullptr;
    NotesButton notes_{nullptr, nullptr};  // first in the actions' row
    QPushButton* install_ = nullptr;
    QPushButton* check_ = nullptr;
    std::optional<releases::DriverRelease> release_;  // what `install_` installs, as drawn
    QLabel* note_ = nullptr;
    // Downloading: the label and the percentage, then the bar.
    QWidget* download_row_ = nullptr;
    QLabel* download_label_ = nullptr;
    QLabel* percent_ = nullptr;
    QProgressBar* progress_ = nullptr;
    // Installing: the hint under the busy line.
    QLabel* hint_ = nullptr;
    // Failed: the failure line and Retry.
    QLabel* failure_ = nullptr;
    QPushButton* retry_ = nullptr;
};

}  // namespace korvane::gui
