/*
 * Builds the window once and then switches pages by moving widgets between the scroll area and a
 * hidden holder, so a page keeps its state while another is shown. Sidebar clicks call show_page
 * directly, while menu actions reach it through defer. show_page makes a missing page, runs its
 * pending fill, swaps it in and ends in refresh, which the observer also calls. The page, item and
 * fill arrays share one index, the numeric value of app::Page, so they must grow together with it.
 * Both ways out ask the same close guard.
 */
#include "main_window.hpp"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

#include "app_update_banner.hpp"
#include "brand.hpp"
#include "kit/build.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"
#include "kit/page_area.hpp"
#include "kit/sidebar.hpp"
#include "kit/tab_order.hpp"
#include "kit/title_bar.hpp"
#include "kit/toast.hpp"
#include "qt_ui.hpp"

namespace korvane::gui {

namespace {

constexpr int kSidebarWidth = 180;

}  // namespace

// The parameter is moved from here, so the rest of the constructor must read parts_. The order of
// the body matters too: the final show_page needs the sidebar items, the holder and the scroll
// area to exist.
MainWindow::MainWindow(Parts parts) : parts_(std::move(parts)) {
    setWindowTitle(QStringLiteral("Korvane"));
    setMinimumSize(640, 480);
    setGeometry(initial_geometry());

    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("window-root"));
    root->setAttribute(Qt::WA_StyledBackground);
    QVBoxLayout* column = kit::column_layout(root, 0);
    column->addWidget(build_title_bar());

    auto* body = kit::no_margins(new QHBoxLayout);
    body->setSpacing(0);
    body->addWidget(build_sidebar());

    // Being hidden, the holder keeps its child pages off the screen while still owning them.
    holder_ = new QWidget(this);
    holder_->hide();
    device_page_ = new QWidget(holder_);
    device_page_->setObjectName(QStringLiteral("device-page"));
    kit::no_margins(new QVBoxLayout(device_page_));

    // The J2534 Driver, Settings and About pages are made when they are first shown (or, the
    // driver page, asked for): nothing of them is needed before, and the window's first frame
    // comes sooner without them.
    pages_ = {device_page_, nullptr, nullptr, nullptr};

    content_ = new kit::PageArea(root);
    content_->setObjectName(QStringLiteral("page"));
    // The page follows the viewport's width, so only its height is left to scroll.
    content_->setWidgetResizable(true);
    content_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    content_->setFrameShape(QFrame::NoFrame);
    body->addWidget(content_, 1);
    column->addLayout(body, 1);
    setCentralWidget(root);

    // The host is the root widget and not the page, so toasts lie over the title bar and sidebar
    // as well.
    toasts_ = new kit::ToastLayer(root);
    if (parts_.ui) parts_.ui->attach(this, toasts_);

    // The menu: About Korvane, Settings…, Quit; the shortcuts work anywhere in the program.
    menu_ = menuBar()->addMenu(QStringLiteral("Korvane"));
    about_ = menu_->addAction(QStringLiteral("About Korvane"));
    menu_->addSeparator();
    settings_ = menu_->addAction(QStringLiteral("Settings\u2026"));
    menu_->addSeparator();
    quit_ = menu_->addAction(QStringLiteral("Quit"));
    quit_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    settings_->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    for (QAction* action : {quit_, settings_}) {
        action->setShortcutContext(Qt::ApplicationShortcut);
        // Added to the window as well, so the shortcut does not hang on the menu alone.
        addAction(action);
    }
    connect(about_, &QAction::triggered, this,
            [this] { defer([](MainWindow& w) { w.show_page(app::Page::About); }); });
    connect(settings_, &QAction::triggered, this,
            [this] { defer([](MainWindow& w) { w.show_page(app::Page::Settings); }); });
    connect(quit_, &QAction::triggered, this,
            [this] { defer([](MainWindow& w) { w.quit_app(); }); });

    if (parts_.observe) subscription_ = parts_.observe([this] { refresh(); });
    show_page(app::Page::Device);
}

MainWindow::~MainWindow() {
    // The observer's callback captures this, so the subscription is let go before the members and
    // child widgets are torn down.
    subscription_.reset();
    // The pages not shown live in the holder; the one shown in the scroll area.
}

QRect MainWindow::initial_geometry() {
    QRect bounds(0, 0, 760, 560);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // With an available area of 1920 x 1040 at the origin, the centre is (959, 519) and the
        // window's top left lands at (580, 240). Without a screen the rectangle stays at (0, 0).
        bounds.moveCenter(screen->availableGeometry().center());
    }
    return bounds;
}

QWidget* MainWindow::build_title_bar() {
    auto* bar = new kit::TitleBar;
    auto* left = new QWidget(bar);
    QHBoxLayout* row = kit::row_layout(left, 0.5);
    QLabel* mark = brand::image_label(brand::logo(), QSizeF(20.6, 14), left);
    mark->setObjectName(QStringLiteral("logo"));
    QLabel* name = brand::product_name(brand::theme().font_size, left);
    name->setObjectName(QStringLiteral("product-name"));
    row->addWidget(mark, 0, Qt::AlignVCenter);
    row->addWidget(name, 0, Qt::AlignVCenter);
    bar->set_left(left);
    // Captures its own shared pointer to the ui and not the window, so the banner can keep the
    // callback without depending on this object.
    LinkOpener open_link = [ui = parts_.ui](const std::string& href) {
        if (ui) app::open_release_link(*ui, href);
    };
    bar->set_right(new AppUpdateBanner(parts_.app_update, open_link, bar));
    return bar;
}

QWidget* MainWindow::build_sidebar() {
    auto* sidebar = new kit::Sidebar(kSidebarWidth);
    sidebar->setObjectName(QStringLiteral("nav"));
    // One exclusive group spans both menus, so checking an item in the footer unchecks one in the
    // upper menu.
    auto* group = new QButtonGroup(sidebar);
    group->setExclusive(true);
    const QColor color = brand::theme().color(QStringLiteral("foreground"));
    struct Item {
        app::Page page;
        const char* icon;
    };
    const Item items[] = {{app::Page::Device, "icons/usb.svg"},
                          {app::Page::J2534Driver, "icons/cable.svg"},
                          {app::Page::Settings, "icons/settings.svg"},
                          {app::Page::About, "icons/info.svg"}};
    auto* top = new kit::SidebarMenu(sidebar);
    auto* footer = new QWidget(sidebar);
    auto* footer_layout = kit::no_margins(new QVBoxLayout(footer));
    auto* bottom = new kit::SidebarMenu(footer);
    bottom->setObjectName(QStringLiteral("nav-app"));
    footer_layout->addWidget(bottom);
    for (const Item& item : items) {
        kit::SidebarMenu* menu =
            (item.page == app::Page::Device || item.page == app::Page::J2534Driver) ? top : bottom;
        kit::SidebarItem* button =
            menu->add_item(brand::icon(QString::fromLatin1(item.icon), color),
                           kit::qtext(app::page_label(item.page)));
        group->addButton(button);
        items_[static_cast<std::size_t>(item.page)] = button;
        // Copied because the handler outlives items, which is local to this function.
        const app::Page page = item.page;
        connect(button, &QPushButton::clicked, this, [this, page] { show_page(page); });
    }
    sidebar->set_content(top);
    sidebar->set_footer(footer);
    return sidebar;
}

void MainWindow::defer(std::function<void(MainWindow&)> fn) {
    // The call is queued on the application object, so it can still arrive after the window is
    // gone; the guarded pointer is null by then and fn is skipped.
    QPointer<MainWindow> self(this);
    QMetaObject::invokeMethod(
        qApp,
        [self, fn = std::move(fn)] {
            if (self) fn(*self);
        },
        Qt::QueuedConnection);
}

void MainWindow::show_page(app::Page page) {
    page_ = page;
    const auto index = static_cast<std::size_t>(page);
    // setChecked does not emit clicked, so this cannot call show_page again.
    items_[index]->setChecked(true);
    // A reference to the array slot, so a page stored by build_driver_page is seen through it
    // below.
    QWidget*& shown = pages_[index];
    if (shown == nullptr && page == app::Page::J2534Driver) {
        build_driver_page();
    } else if (shown == nullptr && page == app::Page::Settings) {
        shown = settings_page_ = new SettingsPage(parts_.settings, holder_);
    } else if (shown == nullptr && page == app::Page::About) {
        shown = about_page_ = new AboutPage(parts_.about, holder_);
    }
    // The callback is taken out of its slot before it runs, so it runs once even if it leads back
    // here. The page already exists at this point but is not yet swapped in, so a first fill
    // happens off screen.
    if (std::function<void()> fill = std::exchange(fill_[index], nullptr)) fill();
    if (content_->widget() != shown) {
        // setWidget deletes the widget it replaces, so the old page is taken out first and handed
        // back to the holder.
        if (QWidget* previous = content_->takeWidget()) {
            previous->setParent(holder_);
        }
        content_->setWidget(shown);
        // Changing a widget's parent hides it, so it has to be shown explicitly.
        shown->show();
    }
    refresh();
}

// Must run once only, since a second call would replace the stored page and boxes. Callers check
// for null first; both boxes and the page slot are set together, so any one of them tells whether
// it has run.
void MainWindow::build_driver_page() {
    auto* driver = new QWidget(holder_);
    driver->setObjectName(QStringLiteral("driver-page"));
    QVBoxLayout* driver_layout = kit::page_layout(driver);
    driver_box_ = new kit::GroupBox(QStringLiteral("J2534 Driver"), driver);
    logging_box_ = new kit::GroupBox(QStringLiteral("Logging"), driver);
    driver_layout->addWidget(driver_box_);
    driver_layout->addWidget(logging_box_);
    driver_layout->addStretch(1);
    pages_[static_cast<std::size_t>(app::Page::J2534Driver)] = driver;
}

kit::GroupBox* MainWindow::driver_box() {
    if (driver_box_ == nullptr) build_driver_page();
    return driver_box_;
}

kit::GroupBox* MainWindow::logging_box() {
    if (logging_box_ == nullptr) build_driver_page();
    return logging_box_;
}

// A stored callback waits for the next show_page of that page, and a second one for the same page
// replaces the first. The page need not exist yet, because show_page makes it before running the
// callback.
void MainWindow::fill_when_shown(app::Page page, std::function<void()> make) {
    if (page == page_) {
        make();
        refresh();
        return;
    }
    fill_[static_cast<std::size_t>(page)] = std::move(make);
}

void MainWindow::refresh() {
    // Either page is null until its first visit, and an update from the observer may come before
    // that.
    if (settings_page_ != nullptr) settings_page_->refresh();
    if (about_page_ != nullptr) about_page_->refresh();
    // Tab: the title bar, the sidebar, then the page shown.
    kit::keep_reading_order(this);
}

void MainWindow::quit_app() {
    if (parts_.confirm_close && !parts_.confirm_close()) return;
    // Set before quit(), which may close the windows first: closeEvent then accepts at once and
    // the user is not asked twice.
    quitting_ = true;
    QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The guard is asked last, so its prompt appears only when a guard exists and the quit has not
    // already been confirmed.
    if (quitting_ || !parts_.confirm_close || parts_.confirm_close()) {
        event->accept();
        return;
    }
    event->ignore();
}

}  // namespace korvane::gui
