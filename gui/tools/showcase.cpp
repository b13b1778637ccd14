/*
 * Shows one real main window with invented data, so that its pages can be drawn with no device or
 * driver at hand. The helpers fill in the app's state structs by hand and pass them through the
 * app's own view functions, such as device_page_view(). Each scene pairs a name and a page with a
 * setter that replaces the views the Showcase stores. The pages hold callbacks that read those
 * stored views, so a scene appears only once the setter has run and redraw() has made the pages
 * ask again. show() does this in order, then switches page and lets Qt catch up.
 */
#include "showcase.hpp"

#include <QApplication>
#include <QLayout>

#include "kit/group_box.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/net/http.hpp"
#include "main_window.hpp"
#include "pages/all_devices_widget.hpp"
#include "pages/device_page.hpp"
#include "pages/driver_page.hpp"
#include "pages/firmware_area.hpp"
#include "pages/logging_card.hpp"
#include "qt_ui.hpp"

namespace korvane::gui {

namespace {

// The port doubles as the id, so devices in one list need different ports: port 2 gives id 2 and
// ports {2}.
client::UsbDevice usb_device(std::uint8_t port, const char* serial) {
    client::UsbDevice d;
    d.info.id = port;
    d.info.bus_id = "1";
    d.info.ports = {port};
    d.info.serial_number = serial;
    return d;
}

// Three plugged devices, for the chooser and the all-devices list.
std::vector<client::UsbDevice> example_devices() {
    return {usb_device(1, "1b4e28ba-2fa1-5d5e-9e0b-0a7e3d8f5c11"),
            usb_device(2, "6fa459ea-ee8a-5ca4-894e-db77e160355e"),
            usb_device(3, "886313e1-3b8a-5372-9b90-0c9aee199e5d")};
}

app::DeviceState connected(const client::UsbDevice& usb,
                           std::optional<client::MacAddress> bootloader_offer = std::nullopt) {
    // Firmware 1.4.2 is the base of every connected scene. The releases offered by
    // update_offered() have to stay above it, and the About page in the constructor repeats it.
    return app::DeviceState{app::DeviceState::Connected{
        app::ConnectedDevice{releases::DeviceFirmware{"1.4.2", 2, 1}, usb, bootloader_offer}}};
}

releases::Release release(std::string version, std::string notes) {
    releases::Release r;
    r.version = std::move(version);
    r.release_notes = std::move(notes);
    return r;
}

// A device connected, with an update of two steps offered; its Wi-Fi settings being read.
app::DevicePageView update_offered() {
    app::DevicePageState state;
    const client::UsbDevice usb = usb_device(2, "1b4e28ba-2fa1-51d2-883f-0016d3cca427");
    state.devices = {usb};
    state.device_state = connected(usb);
    state.requests_allowed = true;
    // One release per step: 1.4.2 to 1.5.0, then 1.5.0 to 1.6.0. state.network stays untouched,
    // unlike in network_form(), which is why no Wi-Fi settings are there yet.
    state.phase = app::phase::Available{
        {release("1.5.0", "A bridge release."), release("1.6.0", "- Faster ISO 15765 transfers")}};
    return app::device_page_view(state);
}

// Three devices plugged and none connected, after a device that did not answer.
app::DevicePageView choosing() {
    app::DevicePageState state;
    state.devices = example_devices();
    // The app's own constant, so the picture follows any change of the wording.
    state.device_state =
        app::DeviceState{app::DeviceState::NotConnected{std::string(app::kDeviceDidNotAnswer)}};
    return app::device_page_view(state);
}

// A device up to date that starts through an older bootloader, its Wi-Fi form set to join a
// network, saved once and refused once.
app::DevicePageView network_form() {
    app::DevicePageState state;
    const client::UsbDevice usb = usb_device(2, "1b4e28ba-2fa1-51d2-883f-0016d3cca427");
    state.devices = {usb};
    state.device_state = connected(usb, *client::MacAddress::parse("02:11:22:33:44:55"));
    state.requests_allowed = true;
    state.phase = app::phase::UpToDate{};
    client::NetworkSettings settings;
    // The four characters are packed with the first in the lowest byte: 'K' 0x4B, 'V' 0x56, '7'
    // 0x37 and '2' 0x32 give 0x3237564B. The result is dereferenced unchecked, so the literal must
    // stay a valid code, as must the address parsed above.
    settings.code = *client::ShortCode::from_wire('K' | 'V' << 8 | '7' << 16 | '2' << 24);
    settings.name = "Garage";
    settings.name_is_default = true;
    settings.ap_password = "korvane-000007";
    settings.wifi_mode = client::WifiMode::Station;
    settings.station = client::StationSettings{"Workshop 5G - second floor bay 3", "home-pass1"};
    settings.station_state = client::StationState::Joined;
    settings.station_ip = client::Ipv4Address{192, 168, 1, 20};
    state.network.device_settings = settings;
    state.network.revision = 1;
    // What stands in the form, apart from what the device reported: the first three values repeat
    // its settings, the last is left empty.
    state.network.inputs =
        app::NetworkInputs{"Garage", "korvane-000007", "Workshop 5G - second floor bay 3", ""};
    state.network.saved = true;
    state.network.notice = "The password is shorter than 8 characters";
    return app::device_page_view(state);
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
    // The row is caught midway through the plan from 1.0.0: 1.1.0 is installed, 1.2.0 is being
    // written at 0.62, as step 2 of 3. Otherwise the same device is back at 1.0.0 with all three
    // releases offered.
    if (updating) {
        rows.push_back(
            {devices[0], "1.1.0", app::row::Updating{"1.2.0", app::phase::Writing{0.62f}, 2, 3}});
    } else {
        rows.push_back({devices[0], "1.0.0", app::row::Available{plan}});
    }
    rows.push_back({devices[1], "1.3.0", app::row::UpToDate{}});
    rows.push_back(
        {devices[2], "1.0.0", app::row::Failed{"Update failed: The device did not restart"}});
    // The 1 goes with the single Updating row above, the 0 with none.
    return app::all_devices_view(false, std::nullopt, rows, updating ? 1 : 0, app::Channel::Stable);
}

// The page around the list of all_devices_example(). Both take example_devices(), and both need
// the same flag, so that the choice is locked just while a row updates.
app::DevicePageView all_devices_chosen(bool updating) {
    app::DevicePageState state;
    state.devices = example_devices();
    state.all_devices = true;
    state.choice_enabled = !updating;
    return app::device_page_view(state);
}

// Version 1.2.0 installed, 1.3.0 published with notes.
app::DriverPageView driver_update_offered() {
    releases::DriverRelease published;
    published.version = "1.3.0";
    published.release_notes = "## Fixes\n\n- Faster CAN frames";
    return app::driver_page_view(app::DriverStatus{app::DriverStatus::Ready{published}},
                                 app::InstalledDriver{app::InstalledDriver::Version{"1.2.0"}},
                                 false);
}

// An install refused for its signature.
app::DriverPageView driver_failed() {
    // Built from the inside out: the wrong signer in a signature error, that in an install error,
    // that in a driver error.
    app::SignatureError refused{app::SignatureError::WrongSigner{"Example Tools Ltd", "Halvorn"}};
    app::DriverError error{app::DriverError::Install{
        app::InstallError{app::InstallError::Signature{std::move(refused)}}}};
    return app::driver_page_view(app::DriverStatus{app::DriverStatus::Failed{std::move(error)}},
                                 app::InstalledDriver{app::InstalledDriver::NotInstalled{}}, false);
}

}  // namespace

// The table is built anew at each call. Setters capture their view or flag by value, because the
// lambdas outlive the parameters they came from.
std::vector<Showcase::Scene> Showcase::scenes() {
    auto device = [](app::DevicePageView view) {
        return [view](Showcase& s) { s.device_view_ = view; };
    };
    // Sets two views, since the list is a widget of its own inside the device page and reads a
    // separate one.
    auto all = [](bool updating) {
        return [updating](Showcase& s) {
            s.device_view_ = all_devices_chosen(updating);
            s.all_devices_view_ = all_devices_example(updating);
        };
    };
    auto driver = [](app::DriverPageView view) {
        return [view](Showcase& s) { s.driver_view_ = view; };
    };
    // The names are also used outside: screenshots.cpp turns them into file names and asks for
    // "device", "settings" and "about" directly. The last two have empty setters because the
    // constructor fixes their content.
    return {
        {"device", app::Page::Device, device(update_offered())},
        {"device-chooser", app::Page::Device, device(choosing())},
        {"device-network", app::Page::Device, device(network_form())},
        {"all-devices", app::Page::Device, all(true)},
        {"all-devices-checked", app::Page::Device, all(false)},
        {"driver", app::Page::J2534Driver, driver(driver_update_offered())},
        {"driver-failed", app::Page::J2534Driver, driver(driver_failed())},
        {"settings", app::Page::Settings, [](Showcase&) {}},
        {"about", app::Page::About, [](Showcase&) {}},
    };
}

Showcase::Showcase(rt::Runtime& runtime) : ui_(std::make_shared<QtUi>()) {
    auto client = http::Client::create(http::ClientOptions{});
    // Nothing listens there: the check fails at once, and the banner is filled in by hand.
    app_update_ = app::AppUpdate::create(app::AppUpdateContext{
        .runtime = &runtime,
        .ui = ui_,
        .client = std::make_shared<const http::Client>(*client),
        .manifest_url = "https://127.0.0.1:9/korvane-app/latest.json",
        .app_version = "0.4.3",
    });
    releases::AppRelease latest;
    latest.version = "0.5.0";
    latest.release_notes =
        "## Korvane 0.5.0\n\n- Updates several devices at once\n- Clearer "
        "messages when a device restarts\n\nSee [the changes](https://korvane."
        "example/changes).";
    latest.downloads.windows_x64.href = "https://releases.korvane.example/korvane-0.5.0.exe";
    // Set before the window is made, so that it starts with 0.5.0 on offer over the running 0.4.3.
    app_update_->set_latest(latest);

    MainWindow::Parts parts;
    parts.ui = ui_;
    parts.app_update = app_update_;
    parts.confirm_close = [] { return true; };
    parts.settings.view = [] { return app::settings_view(app::Channel::Beta, false, true); };
    parts.about = AboutPage::Content{
        .app_version = "0.4.3",
        .support_email = "support@korvane.example",
        .copyright = "Copyright \xc2\xa9 Korvane",
        .device =
            [] {
                return app::AboutDevice{"1.4.2", "Revision 2", "1b4e28ba"};
            },
    };
    window_ = std::make_unique<MainWindow>(std::move(parts));

    // Filled before the page exists, because the page's callback reads this member.
    device_view_ = update_offered();
    DeviceActions device;
    device.view = [this] { return device_view_; };
    // Called when the page wants the list; the parent passed on makes Qt the owner of the new
    // widget.
    device.all_devices = [this](QWidget* parent) -> QWidget* {
        return new AllDevicesWidget(
            AllDevicesWidget::Actions{.view = [this] { return all_devices_view_; }}, parent);
    };
    device_page_ = new DevicePage(std::move(device));
    // Adding the page to the layout gives it a parent in the window, which then deletes it;
    // device_page_ only observes.
    window_->device_page()->layout()->addWidget(device_page_);

    driver_view_ = driver_update_offered();
    driver_page_ = new DriverPage(DriverPage::Actions{.view = [this] { return driver_view_; }});
    window_->driver_box()->set_content(driver_page_);
    // The Logging card on a folder of its own, where no j2534.toml is: the default setting.
    const std::filesystem::path folder = logging_folder_.path().toStdString();
    logging_ = app::DriverLogging::create(
        ui_, app::DriverLogging::load_at(folder / "j2534.toml", folder / "J2534 logs", {}));
    window_->logging_box()->set_content(new LoggingCard(logging_));
    window_->show();
}

Showcase::~Showcase() {
    // The window goes first: its pages' callbacks read members of this object, which are still
    // alive here, and the toolkit is shut down only once no widget is left.
    window_.reset();
    ui_->shut_down();
}

std::vector<std::string> Showcase::scene_names() const {
    std::vector<std::string> names;
    for (const Scene& scene : scenes()) names.push_back(scene.name);
    return names;
}

// An unknown name returns false and leaves the window as it was.
bool Showcase::show(const std::string& name) {
    for (const Scene& scene : scenes()) {
        if (scene.name != name) continue;
        scene.set(*this);
        redraw();
        window_->show_page(scene.page);
        settle();
        return true;
    }
    return false;
}

void Showcase::settle() {
    // A fixed number of rounds, so that events posted while handling others get their turn too. It
    // does not wait for anything that needs time.
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

void Showcase::redraw() {
    device_page_->refresh();
    // The list is looked up at each redraw and not kept, as there may be none; the cast then gives
    // null and the step is skipped.
    if (auto* list =
            qobject_cast<AllDevicesWidget*>(device_page_->firmware()->all_devices_view())) {
        list->refresh();
    }
    driver_page_->refresh();
}

}  // namespace korvane::gui
