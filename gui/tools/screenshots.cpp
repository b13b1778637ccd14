// Development tool: draws every page of the main window on the offscreen platform and writes
// one PNG each (and one of the release-notes dialog) into the given folder, for review by eye.
//
//     korvane_screenshots OUT_DIR

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLayout>
#include <QPushButton>

#include "kit/toast.hpp"

#include <cstdio>

#include "app_update_banner.hpp"
#include "brand.hpp"
#include "kit/group_box.hpp"
#include "korvane/app/driver.hpp"
#include "korvane/app/driver_logging.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/net/http.hpp"
#include "main_window.hpp"
#include "pages/all_devices_widget.hpp"
#include "pages/device_page.hpp"
#include "pages/driver_page.hpp"
#include "pages/logging_card.hpp"
#include "qt_ui.hpp"
#include "release_notes.hpp"

using namespace korvane;

namespace {

// Three plugged devices, for the all-devices list.
std::vector<client::UsbDevice> example_devices() {
    std::vector<client::UsbDevice> devices;
    const char* serials[] = {"1b4e28ba-2fa1-5d5e-9e0b-0a7e3d8f5c11",
                             "6fa459ea-ee8a-5ca4-894e-db77e160355e",
                             "886313e1-3b8a-5372-9b90-0c9aee199e5d"};
    for (std::uint8_t i = 0; i < 3; ++i) {
        client::UsbDevice d;
        d.info.id = i + 1u;
        d.info.bus_id = "1";
        d.info.ports = {static_cast<std::uint8_t>(i + 1)};
        d.info.serial_number = serials[i];
        devices.push_back(std::move(d));
    }
    return devices;
}

// The three in the all-devices list, each in another state: while one of them updates, and once
// the checks are done.
app::AllDevicesView all_devices_example(bool updating) {
    std::vector<releases::Release> plan(3);
    plan[0].version = "1.1.0";
    plan[1].version = "1.2.0";
    plan[2].version = "1.3.0";
    auto devices = example_devices();
    std::vector<app::DeviceRow> rows;
    if (updating) {
        rows.push_back(
            {devices[0], "1.1.0", app::row::Updating{"1.2.0", app::phase::Writing{0.62f}, 2, 3}});
    } else {
        rows.push_back({devices[0], "1.0.0", app::row::Available{plan}});
    }
    rows.push_back({devices[1], "1.3.0", app::row::UpToDate{}});
    rows.push_back(
        {devices[2], "1.0.0", app::row::Failed{"Update failed: The device did not restart"}});
    return app::all_devices_view(false, std::nullopt, rows, updating ? 1 : 0, app::Channel::Stable);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    if (auto done = gui::brand::init(qt); !done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());

    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    auto ui = std::make_shared<gui::QtUi>();
    auto client = http::Client::create(http::ClientOptions{});
    // Nothing listens there: the check fails at once, and the banner is filled in by hand.
    auto update = app::AppUpdate::create(app::AppUpdateContext{
        .runtime = &runtime,
        .ui = ui,
        .client = std::make_shared<const http::Client>(*client),
        .manifest_url = "https://127.0.0.1:9/korvane-app/latest.json",
        .app_version = "0.4.3",
    });
    releases::AppRelease release;
    release.version = "0.5.0";
    release.release_notes =
        "## Korvane 0.5.0\n\n- Updates several devices at once\n- Clearer "
        "messages when a device restarts\n\nSee [the changes](https://korvane."
        "example/changes).";
    release.downloads.windows_x64.href = "https://releases.korvane.example/korvane-0.5.0.exe";
    update->set_latest(release);

    gui::MainWindow::Parts parts;
    parts.ui = ui;
    parts.app_update = update;
    parts.confirm_close = [] { return true; };
    parts.settings.view = [] { return app::settings_view(app::Channel::Beta, false, true); };
    parts.about = gui::AboutPage::Content{
        .app_version = "0.4.3",
        .support_email = "support@korvane.example",
        .copyright = "Copyright \xc2\xa9 Korvane",
        .device =
            [] {
                return app::AboutDevice{"1.4.2", "Revision 2", "1b4e28ba"};
            },
    };
    gui::MainWindow window(std::move(parts));
    // The driver page against the same closed port: its check fails at once.
    app::Config config = app::Config::from_environment();
    config.releases_base_url = "https://127.0.0.1:9";
    auto driver = app::Driver::create(runtime, ui, *client, config);
    auto logging = app::DriverLogging::create(ui, app::DriverLogging::load(config));
    window.driver_box()->set_content(new gui::DriverPage(driver));
    // The Device page with a device connected and an update of two steps offered, drawn from a
    // state made here (the tests picture the page with the simulated Korvane).
    app::DevicePageState device;
    client::UsbDevice usb;
    usb.info.id = 1;
    usb.info.bus_id = "1";
    usb.info.ports = {2};
    usb.info.serial_number = "1b4e28ba-2fa1-51d2-883f-0016d3cca427";
    device.devices = {usb};
    device.device_state = app::DeviceState{app::DeviceState::Connected{
        app::ConnectedDevice{releases::DeviceFirmware{"1.4.2", 2, 1}, usb, std::nullopt}}};
    releases::Release bridge;
    bridge.version = "1.5.0";
    bridge.release_notes = "A bridge release.";
    releases::Release target;
    target.version = "1.6.0";
    target.release_notes = "- Faster ISO 15765 transfers";
    device.phase = app::phase::Available{{bridge, target}};
    const app::DevicePageView device_view = app::device_page_view(device);
    gui::DeviceActions device_actions;
    device_actions.view = [device_view] { return device_view; };
    auto* single_page = new gui::DevicePage(std::move(device_actions));
    window.device_page()->layout()->addWidget(single_page);
    window.logging_box()->set_content(new gui::LoggingCard(logging));
    window.show();
    QElapsedTimer checking;
    checking.start();
    while (std::holds_alternative<app::DriverStatus::Checking>(driver->status().value) &&
           checking.elapsed() < 5000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    const std::pair<app::Page, const char*> pages[] = {{app::Page::Device, "device"},
                                                       {app::Page::J2534Driver, "driver"},
                                                       {app::Page::Settings, "settings"},
                                                       {app::Page::About, "about"}};
    for (const auto& [page, name] : pages) {
        window.show_page(page);
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        const QString path =
            out.filePath(QStringLiteral("page-%1.png").arg(QString::fromLatin1(name)));
        if (!window.grab().save(path)) return 1;
        std::printf("%s\n", qPrintable(path));
    }
    // The Device page with "All devices" chosen: its header, and the list in the Firmware Update
    // section.
    single_page->hide();
    for (bool updating : {true, false}) {
        app::DevicePageState all;
        all.devices = example_devices();
        all.all_devices = true;
        all.choice_enabled = !updating;
        const app::DevicePageView all_view = app::device_page_view(all);
        gui::DeviceActions actions;
        actions.view = [all_view] { return all_view; };
        actions.all_devices = [updating](QWidget* parent) -> QWidget* {
            return new gui::AllDevicesWidget(
                gui::AllDevicesWidget::Actions{
                    .view = [updating] { return all_devices_example(updating); },
                    .update_all = {},
                    .check_all = {}},
                parent);
        };
        auto* all_page = new gui::DevicePage(std::move(actions));
        window.device_page()->layout()->addWidget(all_page);
        window.show_page(app::Page::Device);
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        const QString path = out.filePath(updating ? QStringLiteral("all-devices.png")
                                                   : QStringLiteral("all-devices-checked.png"));
        if (!window.grab().save(path)) return 1;
        std::printf("%s\n", qPrintable(path));
        delete all_page;
    }
    single_page->show();
    window.show_page(app::Page::About);
    window.findChild<QPushButton*>(QStringLiteral("app-update"))->click();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    if (auto* dialog = window.findChild<gui::ReleaseNotesDialog*>()) {
        const QString path = out.filePath(QStringLiteral("release-notes.png"));
        if (!dialog->grab().save(path)) return 1;
        std::printf("%s\n", qPrintable(path));
        dialog->close();
    }
    window.toasts()->push(QStringLiteral("Could not save the setting: No space left on device"));
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const QString toast = out.filePath(QStringLiteral("notification.png"));
    window.grab().save(toast);
    std::printf("%s\n", qPrintable(toast));
    ui->shut_down();
    return 0;
}
