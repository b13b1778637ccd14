#pragma once
// The Device page: the titled sections "Device" (status, Connect, Identify, Disconnect, the
// message line and the device chooser), "Firmware Update" (FirmwareArea) and "Network"
// (NetworkSectionWidget), the last only while the view has one. The widgets are made once and only
// reflect the page's plain view; a redraw changes texts, colours, visibility and enabled states,
// never runs an action, and leaves typed text and focus alone.

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "kit/build.hpp"
#include "pages/device_actions.hpp"

class QButtonGroup;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvane::gui {

namespace kit {
class BusyLine;
class GroupBox;
class StatusIndicator;
}  // namespace kit

class FirmwareArea;
class NetworkSectionWidget;

class DevicePage : public QWidget {
    Q_OBJECT
  public:
    explicit DevicePage(DeviceActions actions, QWidget* parent = nullptr);
    ~DevicePage() override;

    // Draws the view again; also called whenever the view's source changes.
    void refresh();

    FirmwareArea* firmware() const { return firmware_; }
    NetworkSectionWidget* network() const { return network_; }
    kit::GroupBox* network_box() const { return network_box_; }

  private:
    void show_header(const app::DeviceHeaderView& view);
    void show_chooser(const app::ChooserView& view);

    std::shared_ptr<const DeviceActions> actions_;
    kit::FocusKeeper keeper_;
    app::Subscription subscription_;

    QWidget* status_row_ = nullptr;
    kit::StatusIndicator* status_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* identify_ = nullptr;
    QPushButton* disconnect_ = nullptr;
    kit::BusyLine* busy_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* chooser_ = nullptr;
    QButtonGroup* rows_ = nullptr;
    QObject* row_keys_ = nullptr;  // the rows' arrow keys
    std::vector<std::string> row_labels_;

    FirmwareArea* firmware_ = nullptr;
    QVBoxLayout* page_layout_ = nullptr;
    kit::GroupBox* network_box_ = nullptr;  // made when first shown
    NetworkSectionWidget* network_ = nullptr;
};

}  // namespace korvane::gui
