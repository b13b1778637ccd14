#pragma once
// The all-devices page's list: every plugged Korvane with its firmware and how its check or
// update stands, and the buttons that update them all (`update-all`) or check them again
// (`check-all`). It keeps no state of its own: it shows what `view` gives whenever it is asked to,
// and its buttons hand the clicks on. Its widgets persist: a row's widgets stay as they are while
// its status moves on, and only what changed is set again. When the page says that one row alone
// changed, only that row is drawn again, from `row_view`, with the other rows that changed in the
// same display frame.
//
// The Device page shows it in its Firmware Update section while the chooser's all-devices row is
// chosen, made on the DeviceController's entity each time that row is chosen
// (`DeviceActions::all_devices`).

#include <QElapsedTimer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit/build.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/app/all_devices_view.hpp"

class QLabel;
class QPushButton;
class QTimer;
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
        // One row as `view` would give it; none for a row the page does not have.
        std::function<std::optional<app::DeviceRowView>(std::size_t index)> row_view;
        std::function<void()> update_all;
        std::function<void()> check_all;
    };

    explicit AllDevicesWidget(Actions actions, QWidget* parent = nullptr);
    // The entity's page: drawn again whenever it changes; the buttons call its operations. The
    // widget holds the entity weakly: the DeviceController decides how long it lives.
    explicit AllDevicesWidget(const std::weak_ptr<app::AllDevices>& page,
                              QWidget* parent = nullptr);

    void refresh();
    // Draws the row again, and nothing else; a row the list does not show is left alone.
    void refresh_row(std::size_t index);

  private:
    class Row;
    // A display frame, in milliseconds.
    static constexpr qint64 kFrameMs = 16;
    void row_changed(std::size_t index);
    void refresh_dirty_rows();
    void show_rows(const std::vector<std::pair<Row*, const app::DeviceRowView*>>& shown);
    void show_button(QPushButton* button, const std::optional<std::string>& label);

    Actions actions_;
    kit::FocusKeeper keeper_;
    app::Subscription subscription_;
    app::Subscription row_subscription_;
    QVBoxLayout* layout_ = nullptr;
    kit::BusyLine* looking_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* rows_box_ = nullptr;
    std::vector<Row*> rows_;
    std::set<std::size_t> dirty_rows_;  // changed since they were last drawn
    QTimer* frame_ = nullptr;           // draws them, once a frame at most
    QElapsedTimer rows_drawn_;          // since they were last drawn
    QWidget* footer_ = nullptr;
    QLabel* notice_ = nullptr;
    QWidget* buttons_ = nullptr;
    QPushButton* update_all_ = nullptr;
    QPushButton* check_all_ = nullptr;
};

}  // namespace korvane::gui
