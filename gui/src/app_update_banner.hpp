#pragma once
// The title bar's update banner: empty until the application's update check finds a newer
// release, then the button "Update to {}" (element id "app-update").

#include <QWidget>

#include <memory>

#include "kit/build.hpp"
#include "korvane/app/app_update.hpp"
#include "release_notes.hpp"

class QPushButton;

namespace korvane::gui {

class AppUpdateBanner : public QWidget {
    Q_OBJECT
  public:
    // The banner holds the entity weakly: its owner decides how long it lives. None: no banner.
    AppUpdateBanner(std::weak_ptr<app::AppUpdate> app_update, LinkOpener open_link,
                    QWidget* parent = nullptr);

    QPushButton* button() const { return button_; }
    // Draws the entity's banner again; also called whenever it changes.
    void refresh();

  private:
    std::weak_ptr<app::AppUpdate> app_update_;
    LinkOpener open_link_;
    kit::FocusKeeper keeper_;
    app::Subscription subscription_;
    QPushButton* button_ = nullptr;
};

}  // namespace korvane::gui
