#pragma once
// The main window filled from states made here, with no device, network or driver behind it:
// every page in each state worth a look (a scene). The screenshots tool draws the scenes for
// review by eye, and the layout tests measure them, so both see the same pages.
//
//     korvane::gui::Showcase showcase(runtime);
//     for (const auto& name : showcase.scene_names()) showcase.show(name);

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvane/app/all_devices_view.hpp"
#include "korvane/app/app_update.hpp"
#include "korvane/app/device_view.hpp"
#include "korvane/app/driver_logging.hpp"
#include "korvane/app/driver_view.hpp"
#include "korvane/app/shell_views.hpp"

namespace korvane::rt {
class Runtime;
}

namespace korvane::gui {

class DevicePage;
class DriverPage;
class MainWindow;
class QtUi;

class Showcase {
  public:
    // A runtime for the application update entity, which finds nothing (its address is a closed
    // port) and is given its release by hand.
    explicit Showcase(rt::Runtime& runtime);
    ~Showcase();

    MainWindow& window() { return *window_; }
    QtUi& ui() { return *ui_; }

    // "device", "device-chooser", "device-network", "all-devices", "all-devices-checked",
    // "driver", "driver-failed", "settings", "about".
    std::vector<std::string> scene_names() const;
    // Puts the pages in the scene's state, shows its page and lets the events settle. False for
    // a name that is no scene.
    bool show(const std::string& name);
    // Runs the posted events until the layouts have settled: a size change climbs one parent
    // widget per pass, and the pages nest about eight deep.
    static void settle();

  private:
    struct Scene {
        std::string name;
        app::Page page;
        std::function<void(Showcase&)> set;
    };
    static std::vector<Scene> scenes();
    void redraw();

    std::shared_ptr<QtUi> ui_;
    std::shared_ptr<app::AppUpdate> app_update_;
    QTemporaryDir logging_folder_;
    std::shared_ptr<app::DriverLogging> logging_;
    std::unique_ptr<MainWindow> window_;
    DevicePage* device_page_ = nullptr;
    DriverPage* driver_page_ = nullptr;

    // What the pages show now.
    app::DevicePageView device_view_;
    app::AllDevicesView all_devices_view_;
    app::DriverPageView driver_view_;
};

}  // namespace korvane::gui
