#pragma once
// The Network section's content: the busy line while the settings are read, the failure of the
// read, or the form (code, name and access-point password, the Wi-Fi mode, the network to join,
// the live state, the error line, the saved note with Restart Now, Save and Reset to Defaults).
// Made once: the inputs take the device's values only when new settings arrived, so what the
// user typed, and the focus, survive every other redraw.

#include <QWidget>

#include <cstdint>
#include <optional>

#include "pages/device_actions.hpp"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;

namespace korvane::gui {

namespace kit {
class BusyLine;
class FocusKeeper;
class LabelledValue;
}  // namespace kit

class NetworkSectionWidget : public QWidget {
    Q_OBJECT
  public:
    NetworkSectionWidget(std::shared_ptr<const DeviceActions> actions, kit::FocusKeeper* keeper,
                         QWidget* parent = nullptr);
    void show_view(const app::NetworkView& view);

    QLineEdit* input(app::NetworkInput which) const;

  private:
    struct Field {
        QLabel* label = nullptr;
        QLineEdit* edit = nullptr;
    };
    void show_input(const Field& field, const app::NetworkInputView& view, bool new_settings,
                    bool enabled);

    std::shared_ptr<const DeviceActions> actions_;
    kit::FocusKeeper* keeper_;
    kit::BusyLine* reading_ = nullptr;
    QLabel* read_failed_ = nullptr;
    QWidget* form_ = nullptr;
    kit::LabelledValue* code_ = nullptr;
    Field name_;
    Field ap_password_;
    QWidget* modes_ = nullptr;
    QButtonGroup* mode_group_ = nullptr;
    QWidget* station_ = nullptr;
    Field ssid_;
    Field station_password_;
    kit::LabelledValue* wifi_now_ = nullptr;
    QLabel* notice_ = nullptr;
    QWidget* saved_row_ = nullptr;
    QPushButton* restart_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* reset_ = nullptr;
    std::optional<std::uint64_t> inputs_revision_;  // the settings the inputs were filled from
};

}  // namespace korvane::gui
