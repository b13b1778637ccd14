#pragma once
// The About page: the product's name and version, the connected device's versions and ID, and
// how to reach support. It keeps no state: it shows what `device` gives.

#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "kit/build.hpp"
#include "korvane/app/shell_views.hpp"

class QLabel;

namespace korvane::gui {

namespace kit {
class GroupBox;
class LabelledValue;
}  // namespace kit

class AboutPage : public QWidget {
    Q_OBJECT
  public:
    struct Content {
        std::string app_version;
        std::string support_email;
        std::string copyright;
        std::function<std::optional<app::AboutDevice>()> device;
    };

    explicit AboutPage(Content content, QWidget* parent = nullptr);
    void refresh();

  private:
    Content content_;
    kit::FocusKeeper keeper_;
    kit::GroupBox* device_ = nullptr;
    QLabel* not_connected_ = nullptr;
    std::array<kit::LabelledValue*, 3> rows_{};  // firmware, hardware, ID
};

}  // namespace korvane::gui
