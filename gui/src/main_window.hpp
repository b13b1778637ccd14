#pragma once
// The program's one window: the title bar (logo mark, product name, update banner), the sidebar
// with the navigation ("nav", and "nav-app" in its footer) and the content area ("page") that
// shows the current page. It also owns the menu "Korvane" with its shortcuts and the actions
// About, OpenSettings and Quit.

#include <QMainWindow>
#include <QPointer>

#include <array>
#include <functional>
#include <memory>

#include "about_page.hpp"
#include "korvane/app/app_update.hpp"
#include "korvane/app/shell_views.hpp"
#include "settings_page.hpp"

class QAction;
class QMenu;
class QScrollArea;

namespace korvane::gui {

class AppUpdateBanner;
class QtUi;

namespace kit {
class GroupBox;
class SidebarItem;
class ToastLayer;
}  // namespace kit

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    struct Parts {
        std::shared_ptr<QtUi> ui;
        std::weak_ptr<app::AppUpdate> app_update;  // held by its owner; none: no banner
        // True when the window may close or the program may quit; it shows its own prompt
        // before it refuses.
        std::function<bool()> confirm_close;
        // Calls the function whenever what the pages show may have changed.
        std::function<app::Subscription(std::function<void()>)> observe;
        SettingsPage::Actions settings;
        AboutPage::Content about;
    };

    explicit MainWindow(Parts parts);
    ~MainWindow() override;

    app::Page page() const { return page_; }
    void show_page(app::Page page);
    // Quits unless the close guard refuses.
    void quit_app();
    // Redraws the pages from their sources.
    void refresh();

    // Where the Device page's content and the J2534 Driver page's two views go (the driver
    // page is made when first asked for).
    QWidget* device_page() const { return device_page_; }
    kit::GroupBox* driver_box();
    kit::GroupBox* logging_box();
    // Runs `make` when `page` is first shown (at once if it is shown now): what fills a page
    // that the first frame does not show.
    void fill_when_shown(app::Page page, std::function<void()> make);
    kit::ToastLayer* toasts() const { return toasts_; }
    QMenu* app_menu() const { return menu_; }
    QAction* about_action() const { return about_; }
    QAction* settings_action() const { return settings_; }
    QAction* quit_action() const { return quit_; }

    // The window's bounds: 760 x 560, centred on the primary display.
    static QRect initial_geometry();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* build_title_bar();
    QWidget* build_sidebar();
    void build_driver_page();
    // Runs `fn` once the current dispatch has finished, while the window still exists.
    void defer(std::function<void(MainWindow&)> fn);

    Parts parts_;
    app::Subscription subscription_;
    app::Page page_ = app::Page::Device;
    bool quitting_ = false;
    QScrollArea* content_ = nullptr;
    QWidget* holder_ = nullptr;  // keeps the pages not shown
    std::array<QWidget*, 4> pages_{};
    std::array<kit::SidebarItem*, 4> items_{};
    std::array<std::function<void()>, 4> fill_{};  // see fill_when_shown
    QWidget* device_page_ = nullptr;
    kit::GroupBox* driver_box_ = nullptr;
    kit::GroupBox* logging_box_ = nullptr;
    SettingsPage* settings_page_ = nullptr;
    AboutPage* about_page_ = nullptr;
    kit::ToastLayer* toasts_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* about_ = nullptr;
    QAction* settings_ = nullptr;
    QAction* quit_ = nullptr;
};

}  // namespace korvane::gui
