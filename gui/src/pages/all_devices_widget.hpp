#pragma once
// The all-devices page's list: every plugged Korvane with its firmware and how its check or
// update stands, and the buttons that update them all (`update-all`) or check them again
// (`check-all`). It keeps no state of its own: it shows what `view` gives whenever it is asked to,
// and its buttons hand the clicks on. Its widgets persist: a row's widgets stay as they are while
// its status moves on, and only what changed is set again.
//
// The Device page shows it in its Firmware Update section while the chooser's all-devices row is
// chosen, made on the DeviceController's entity each time that row is chosen
// (`DeviceActions::all_devices`).

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/build.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/app/all_devices_view.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvane::gui {

namespace kit {
class BusyLine;
}

class AllDevicesWidget : public QWidget {
    Q_OBJECT
  public:
    struct Actions {
        std::function<app::AllDevicesView()> view;
        std::function<void()> update_all;
        std::function<void()> check_all;
    };

    explicit AllDevicesWidget(Actions actions, QWidget* parent = nullptr);
    // The entity's page: drawn again whenever it changes; the buttons call its operations. The
    // widget holds the entity weakly: the DeviceController decides how long it lives.
    explicit AllDevicesWidget(const std::weak_ptr<app::AllDevices>& page,
                              QWidget* parent = nullptr);

    void refresh();

  private:
    class Row;
    void show_button(QPushButton* button, const std::optional<std::string>& label);

    Actions actions_;
    kit::FocusKeeper keeper_;
    app::Subscription subscription_;
    QVBoxLayout* layout_ = nullptr;
    kit::BusyLine* looking_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* rows_box_ = nullptr;
    std::vector<Row*> rows_;
    QWidget* footer_ = nullptr;
    QLabel* notice_ = nullptr;
    QWidget* buttons_ = nullptr;
    QPushButton* update_all_ = nullptr;
    QPushButton* check_all_ = nullptr;
};

}  // namespace korvane::gui
