#pragma once
// The Settings page: the update channel and the usage-data switch. It keeps no state: it shows
// what `view` gives, and each control hands the user's choice on.

#include <QWidget>

#include <functional>

#include "kit/build.hpp"
#include "korvane/app/shell_views.hpp"

class QButtonGroup;
class QLabel;
class QRadioButton;

namespace korvane::gui {

namespace kit {
class Switch;
}

class SettingsPage : public QWidget {
    Q_OBJECT
  public:
    struct Actions {
        std::function<app::SettingsView()> view;
        std::function<void(app::Channel)> set_channel;
        std::function<void(bool)> set_usage_data;
    };

    explicit SettingsPage(Actions actions, QWidget* parent = nullptr);
    // Shows the current values.
    void refresh();

  private:
    Actions actions_;
    kit::FocusKeeper keeper_;
    QWidget* channels_ = nullptr;
    QButtonGroup* group_ = nullptr;
    QLabel* description_ = nullptr;
    kit::Switch* usage_data_ = nullptr;
};

}  // namespace korvane::gui
