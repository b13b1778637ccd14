#pragma once
// The Network section's content: the busy line while the settings are read, the failure of the
// read, or the form (code, name and access-point password, the Wi-Fi mode, the network to join,
// the live state, the error line, the saved note with Restart Now, Save and Reset to Defaults).
// Made once: the inputs take the device's values only when new settings arrived, so what the
// user typed, and the focus, survive every other redraw.

#include <QWidget>

#include <array>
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
class LabelledValue;
}  // namespace kit
class FocusKeeper;

class NetworkSection : public QWidget {
    Q_OBJECT
  public:
    NetworkSection(std::shared_ptr<const DeviceActions> actions, FocusKeeper* keeper,
                   QWidget* parent = nullptr);
    void show_view(const app::NetworkView& view);

    QLineEdit* input(app::NetworkInput which) const;

  private:
    struct Field {
        QLabel* label = nullptr;
        QLineEdit* edit = nullptr;
    };

    std::shared_ptr<const DeviceActions> actions_;
    FocusKeeper* keeper_;
    kit::BusyLine* reading_ = nullptr;
    QLabel* read_failed_ = nullptr;
    QWidget* form_ = nullptr;
    kit::LabelledValue* code_ = nullptr;
    std::array<Field, 4> fields_{};  // in the order of app::kNetworkFields
    QWidget* modes_ = nullptr;
    QButtonGroup* mode_group_ = nullptr;
    QWidget* station_ = nullptr;
    kit::LabelledValue* wifi_now_ = nullptr;
    QLabel* notice_ = nullptr;
    QWidget* saved_row_ = nullptr;
    QPushButton* restart_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* reset_ = nullptr;
    std::optional<std::uint64_t> inputs_revision_;  // the settings the inputs were filled from
};

}  // namespace korvane::gui
