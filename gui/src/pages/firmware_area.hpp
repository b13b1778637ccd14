#pragma once
// The Firmware Update section's content: the connect hint or the restart text, the firmware
// panel of the phase (headline, "What's New", busy line, progress row, note, button,
// keep-plugged-in note), the bootloader banner under it, and the all-devices list in its place
// while all devices are chosen. Made once; `show_view` only changes texts and visibility.

#include <QWidget>

#include <optional>
#include <vector>

#include "pages/device_actions.hpp"
#include "pages/page_widgets.hpp"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace korvane::gui {

namespace kit {
class BusyLine;
class FocusKeeper;
}  // namespace kit

class FirmwareArea : public QWidget {
    Q_OBJECT
  public:
    FirmwareArea(std::shared_ptr<const DeviceActions> actions, kit::FocusKeeper* keeper,
                 QWidget* parent = nullptr);
    void show_view(const app::FirmwareAreaView& view);

    // The all-devices list while it is shown.
    QWidget* all_devices_view() const { return all_devices_; }

  private:
    void build_panel();
    void build_banner();
    void show_panel(const app::FirmwarePanelView& view);
    void place_button(QPushButton* button, bool in_row);

    std::shared_ptr<const DeviceActions> actions_;
    kit::FocusKeeper* keeper_;
    QLabel* hint_ = nullptr;

    QWidget* panel_ = nullptr;  // made when first shown, as the banner is
    QVBoxLayout* panel_layout_ = nullptr;
    QWidget* headline_row_ = nullptr;
    QLabel* headline_ = nullptr;
    QWidget* headline_end_ = nullptr;  // the notes button, and the button when in the row
    QHBoxLayout* headline_end_layout_ = nullptr;
    NotesButton notes_{nullptr, nullptr};  // first in the headline row's end
    kit::BusyLine* busy_ = nullptr;
    QWidget* progress_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QLabel* percent_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* note_ = nullptr;
    QWidget* button_row_ = nullptr;
    QHBoxLayout* button_layout_ = nullptr;
    QPushButton* check_ = nullptr;
    QPushButton* install_ = nullptr;
    QPushButton* retry_ = nullptr;
    QLabel* keep_plugged_in_ = nullptr;
    std::vector<releases::Release> plan_;  // what the install button installs, as drawn

    QWidget* banner_ = nullptr;
    client::MacAddress banner_mac_;  // what the banner's button passes, as drawn

    QWidget* all_devices_slot_ = nullptr;
    QWidget* all_devices_ = nullptr;
};

}  // namespace korvane::gui
