#pragma once
// The J2534 Driver page's content: the installed driver, the published one with the install or
// update button, the download's progress, the installer step and failures. It keeps no state of
// its own: it is drawn again from the Driver entity whenever the entity changes, and every button
// acts on the entity.

#include <QWidget>

#include <memory>
#include <optional>

#include "korvane/app/driver.hpp"
#include "korvane/app/driver_view.hpp"

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace korvane::gui {

class DriverPage : public QWidget {
    Q_OBJECT
  public:
    explicit DriverPage(std::shared_ptr<app::Driver> driver, QWidget* parent = nullptr);
    void refresh();

  private:
    void build(const app::DriverPageView& view);
    void update(const app::DriverPageView& view);

    std::shared_ptr<app::Driver> driver_;
    app::Subscription subscription_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* pane_ = nullptr;  // the current state's content
    std::optional<app::DriverPageView::Kind> kind_;
    // Downloading: what changes with each progress value.
    QLabel* percent_ = nullptr;
    QProgressBar* progress_ = nullptr;
};

}  // namespace korvane::gui
