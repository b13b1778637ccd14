// The Device page on the offscreen platform, driven by element id: with the DeviceController
// against the simulated Korvane and a loopback release bucket for the page's states, and with views
// made by hand for what a redraw may and may not do. It writes a picture of each main state into
// the build folder.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "brand.hpp"
#include "bucket.hpp"
#include "kit/build.hpp"
#include "kit/elements.hpp"
#include "kit/group_box.hpp"
#include "kit/markdown_view.hpp"
#include "korvane/app/all_devices.hpp"
#include "korvane/app/device_controller.hpp"
#include "korvane/app/device_view.hpp"
#include "korvane/app/root.hpp"
#include "korvane/core/runtime.hpp"
#include "korvane/hw/serial.hpp"
#include "korvane/hw/simbus.hpp"
#include "korvane/hw/usb.hpp"
#include "korvane/sim/harness.hpp"
#include "korvane/testing/test_bootloader.hpp"
#include "main_window.hpp"
#include "pages/device_page.hpp"
#include "pages/firmware_area.hpp"
#include "pages/network_section_widget.hpp"
#include "qt_test_support.hpp"
#include "qt_ui.hpp"
#include "release_notes.hpp"
#include "releases_fixture.hpp"
#include "signing_kit.hpp"
#include "user_folders.hpp"

namespace korvane::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit::qtext;
using testing::by_id;
using testing::settle;
using testing::wait_until;

// Shown on the page now (the widget and its parents are visible).
bool shown(const QWidget* root, const char* id) {
    const QWidget* w = by_id(root, id);
    return w != nullptr && w->isVisibleTo(root->window());
}

// The texts of the labels shown under `root`, top to bottom.
std::vector<QString> shown_texts(const QWidget* root) {
    std::vector<std::pair<int, QString>> found;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->isVisibleTo(root->window())) continue;
        found.emplace_back(label->mapTo(root->window(), QPoint(0, 0)).y(), label->text());
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<QString> texts;
    for (auto& [y, text] : found) texts.push_back(text);
    return texts;
}

bool has_text(const QWidget* root, const QString& text) {
    auto texts = shown_texts(root);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::vector<QRadioButton*> chooser_rows(const QWidget* root) {
    std::vector<QRadioButton*> rows;
    if (auto* chooser = by_id(root, "device")) {
        for (auto* r : chooser->findChildren<QRadioButton*>()) {
            if (r->isVisibleTo(root->window())) rows.push_back(r);
        }
    }
    return rows;
}

class DevicePageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings go to a folder of the test's own, not the user's.
        folders_.emplace(home_.path());
    }
    void TearDown() override {
        window.reset();
        controller.reset();
        root.reset();
        ui->shut_down();
        folders_.reset();
    }

    // The DeviceController, and the main window showing its Device page.
    void start(std::optional<bootloader::BootloaderImage> image = std::nullopt) {
        serve();
        app::Config config = app::Config::build_settings();
        config.releases_base_url = bucket.base();
        config.ca_file = bucket.pki().ca_file();
        auto made = app::Root::create(app::RootContext{.runtime = &runtime,
                                                       .ui = ui,
                                                       .config = config,
                                                       .hardware = app::Hardware{usb, ports},
                                                       .settings = app::load_settings(),
                                                       .bootloader_image = std::move(image)});
        ASSERT_TRUE(made.has_value()) << made.error();
        root = std::move(*made);
        controller = root->device_controller();
        MainWindow::Parts parts;
        parts.ui = ui;
        parts.confirm_close = [] { return true; };
        parts.settings.view = [] { return app::settings_view(app::Channel::Stable, false, true); };
        window = std::make_unique<MainWindow>(std::move(parts));
        page = new DevicePage(controller_actions(controller));
        window->device_page()->layout()->addWidget(page);
        window->show();
        settle();
    }

    void click(const char* id) {
        auto* b = by_id<QAbstractButton>(page, id);
        ASSERT_NE(b, nullptr) << id;
        ASSERT_TRUE(b->isVisibleTo(window.get()) && b->isEnabled()) << id;
        b->click();
    }

    bool connected() const { return controller->device_state().connected(); }
    bool settled_connected() const {
        return connected() && !controller->request_in_flight() &&
               !std::holds_alternative<app::phase::Checking>(controller->phase());
    }

    // Writes the window as it is now into the build folder, scrolled to the page's end when
    // asked.
    void screenshot(const char* name, bool at_end = false) {
        settle();
        auto* scroll = by_id<QScrollArea>(window.get(), "page");
        if (at_end) scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        settle();
        const QString folder = QStringLiteral(KORVANE_SCREENSHOT_DIR);
        QDir().mkpath(folder);
        const QString path = folder + QStringLiteral("/%1.png").arg(QString::fromLatin1(name));
        ASSERT_TRUE(window->grab().save(path));
        std::printf("screenshot: %s\n", qPrintable(path));
        scroll->verticalScrollBar()->setValue(0);
    }

    // Starts the bucket: routes of a test's own come before, documents after.
    void serve() {
        if (!served_) bucket.start();
        served_ = true;
    }
    void publish(const std::vector<korvane::testing::PublishedRelease>& chain) {
        serve();
        korvane::testing::publish_chain(bucket, releases::Channel::Stable, chain);
    }

    korvane::testing::TempFolder home_{"device-page-"};
    std::optional<korvane::testing::UserFolders> folders_;
    bool served_ = false;
    sim::Simulator sim;
    std::shared_ptr<simbus::Client> bus = simbus::Client::create(sim.socket_path());
    std::shared_ptr<usb::Backend> usb = usb::make_sim_backend(bus);
    std::shared_ptr<serial::Backend> ports = serial::make_sim_backend(bus);
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    korvane::testing::Bucket bucket;
    std::shared_ptr<QtUi> ui = std::make_shared<QtUi>();
    std::shared_ptr<app::Root> root;
    std::shared_ptr<app::DeviceController> controller;
    std::unique_ptr<MainWindow> window;
    DevicePage* page = nullptr;
};

sim::BoardConfig board(std::string name, std::string version = "1.0.0") {
    sim::BoardConfig b;
    b.name = std::move(name);
    b.version = std::move(version);
    b.protocol = 1;
    return b;
}

TEST_F(DevicePageTest, NoDeviceThenTwoToChooseFrom) {
    start();
    ASSERT_TRUE(wait_until([&] { return has_text(page, QStringLiteral("Not connected")); }));
    EXPECT_EQ(
        shown_texts(page),
        (std::vector<QString>{"Device", "Not connected", "Plug in your Korvane to get started.",
                              "Firmware Update", "Connect a device to check for updates."}));
    EXPECT_TRUE(shown(page, "connect"));
    EXPECT_FALSE(shown(page, "device"));
    EXPECT_FALSE(shown(page, "network-section"));
    auto* status = by_id<kit::StatusIndicator>(page, "device-status");
    EXPECT_EQ(status->color(), brand::theme().color(QStringLiteral("muted.foreground")));

    publish({{.version = "1.0.0"}});
    sim.add(board("a"));
    sim.add(board("b"));
    ASSERT_TRUE(wait_until([&] { return chooser_rows(page).size() == 3; }));
    EXPECT_TRUE(has_text(page, QStringLiteral("Several Korvanes are plugged in. Choose one to "
                                              "connect to, or all of them to update them "
                                              "together.")));
    auto rows = chooser_rows(page);
    EXPECT_EQ(rows[2]->text(), QStringLiteral("All devices"));
    for (auto* r : rows) EXPECT_FALSE(r->isChecked()) << qPrintable(r->text());
    screenshot("device-chooser");

    // Choosing a row connects that device and selects its row.
    const std::string serial_b(*sim.state("b").find("serial")->as_string());
    int row_b = controller->devices()[0].info.serial_number == serial_b ? 0 : 1;
    rows[row_b]->click();
    ASSERT_TRUE(wait_until([&] { return settled_connected(); }));
    settle();
    EXPECT_TRUE(chooser_rows(page)[row_b]->isChecked());
    EXPECT_FALSE(chooser_rows(page)[1 - row_b]->isChecked());
    EXPECT_EQ(controller->connected_device()->usb.info.serial_number, serial_b);
    EXPECT_TRUE(shown(page, "identify"));
    EXPECT_TRUE(shown(page, "disconnect"));
    EXPECT_FALSE(shown(page, "connect"));
    EXPECT_EQ(by_id<QPushButton>(page, "identify")->toolTip(),
              QStringLiteral("Flash its lights, to tell which Korvane this is"));

    click("disconnect");
    // "Disconnecting..." until the device is let go, then Connect.
    ASSERT_TRUE(wait_until([&] { return shown(page, "connect"); }));
    for (auto* r : chooser_rows(page)) EXPECT_FALSE(r->isChecked());
}

// In the chooser the arrow keys move the focus between the rows and choose nothing; Space
// chooses. Disconnect from the keyboard leaves the focus on Connect, which stands in its place.
TEST_F(DevicePageTest, TheChoosersArrowsMoveTheFocusAndSpaceChooses) {
    publish({{.version = "1.0.0"}});
    sim.add(board("a"));
    sim.add(board("b"));
    sim.add(board("c"));
    start();
    ASSERT_TRUE(wait_until([&] { return chooser_rows(page).size() == 4; }));
    const std::vector<QRadioButton*> rows = chooser_rows(page);
    auto serial = [&](std::size_t row) { return controller->devices()[row].info.serial_number; };
    auto opens = [&](const char* name) {
        auto requests = sim.requests(name);
        return static_cast<std::size_t>(
            std::count(requests.begin(), requests.end(), "GetVersions"));
    };

    rows[0]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(rows[0], Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return settled_connected(); }));
    settle();
    ASSERT_EQ(controller->connected_device()->usb.info.serial_number, serial(0));
    ASSERT_TRUE(rows[0]->hasFocus());

    QTest::keyClick(rows[0], Qt::Key_Down);
    EXPECT_TRUE(rows[1]->hasFocus());
    QTest::keyClick(rows[1], Qt::Key_Right);
    EXPECT_TRUE(rows[2]->hasFocus());
    QTest::keyClick(rows[2], Qt::Key_Up);
    EXPECT_TRUE(rows[1]->hasFocus());
    settle();
    EXPECT_TRUE(rows[0]->isChecked());
    EXPECT_FALSE(rows[1]->isChecked());
    EXPECT_FALSE(rows[2]->isChecked());
    ASSERT_TRUE(connected()) << "an arrow chose another board";
    EXPECT_EQ(controller->connected_device()->usb.info.serial_number, serial(0));
    const std::size_t opens_before = opens("a") + opens("b") + opens("c");

    QTest::keyClick(rows[1], Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] {
        return settled_connected() &&
               controller->connected_device()->usb.info.serial_number == serial(1);
    }));
    settle();
    EXPECT_TRUE(rows[1]->isChecked());
    EXPECT_EQ(opens("a") + opens("b") + opens("c"), opens_before + 1) << "one board opened";

    auto* disconnect = by_id<QPushButton>(page, "disconnect");
    disconnect->setFocus(Qt::TabFocusReason);
    QTest::keyClick(disconnect, Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return shown(page, "connect"); }));
    settle();
    EXPECT_TRUE(by_id(page, "connect")->hasFocus());
}

TEST_F(DevicePageTest, UpToDateWithTheNetworkForm) {
    sim.add(board("a"));
    publish({{.version = "1.0.0"}});
    start();
    ASSERT_TRUE(wait_until([&] { return !controller->devices().empty(); }));
    click("connect");
    ASSERT_TRUE(wait_until([&] { return settled_connected(); }));
    settle();
    EXPECT_TRUE(has_text(page, QString::fromUtf8("\u2713 Up to date")));
    EXPECT_TRUE(shown(page, "check-updates"));
    EXPECT_EQ(by_id<QPushButton>(page, "check-updates")->text(), QStringLiteral("Check Again"));
    EXPECT_TRUE(has_text(page, QStringLiteral("Connected")));
    EXPECT_TRUE(has_text(page, QStringLiteral("Disconnect to let other apps, such as J2534 "
                                              "software, use it.")));
    ASSERT_TRUE(shown(page, "network-section"));
    screenshot("device-up-to-date");

    // The four inputs: ids, labels as accessible names, placeholders, hidden passwords.
    struct Input {
        const char* id;
        const char* name;
        const char* placeholder;
        QLineEdit::EchoMode echo;
        bool shown;
    };
    const Input inputs[] = {
        {"network-name", "Name (default)", "Its name", QLineEdit::Normal, true},
        {"network-ap-password", "Access point password (default)", "8 to 63 characters",
         QLineEdit::Password, true},
        {"network-ssid", "Network", "The network's name", QLineEdit::Normal, false},
        {"network-password", "Network password", "None for an open network", QLineEdit::Password,
         false},
    };
    const client::NetworkSettings& device = *controller->network().state().device_settings;
    for (const auto& i : inputs) {
        SCOPED_TRACE(i.id);
        auto* edit = by_id<QLineEdit>(page, i.id);
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->accessibleName(), QString::fromUtf8(i.name));
        EXPECT_EQ(edit->placeholderText(), QString::fromUtf8(i.placeholder));
        EXPECT_EQ(edit->echoMode(), i.echo);
        EXPECT_EQ(edit->isVisibleTo(window.get()), i.shown);
    }
    EXPECT_EQ(by_id<QLineEdit>(page, "network-name")->text(), qtext(device.name));
    EXPECT_TRUE(has_text(page, qtext(device.code.text())));
    EXPECT_TRUE(has_text(page, QStringLiteral("Running its access point")));

    // Join a network: the station inputs, the note and the warning appear.
    auto modes = by_id(page, "wifi-mode")->findChildren<QRadioButton*>();
    ASSERT_EQ(modes.size(), 2);
    EXPECT_EQ(modes[0]->text(), QStringLiteral("Run its own access point"));
    EXPECT_TRUE(modes[0]->isChecked());
    modes[1]->click();
    settle();
    EXPECT_TRUE(shown(page, "network-ssid"));
    EXPECT_TRUE(has_text(page, qtext(app::kJoinWarning)));

    // Typed text and focus survive redraws; Save sends what was typed.
    auto* name = by_id<QLineEdit>(page, "network-name");
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("Garage"));
    QTest::keyClicks(by_id<QLineEdit>(page, "network-ssid"), QStringLiteral("Home"));
    QTest::keyClicks(by_id<QLineEdit>(page, "network-password"), QStringLiteral("home-pass1"));
    name->setFocus();
    click("identify");  // redraws: the request starts, and ends
    ASSERT_TRUE(wait_until([&] { return !controller->request_in_flight(); }));
    page->refresh();
    settle();
    EXPECT_EQ(name->text(), QStringLiteral("Garage"));
    EXPECT_EQ(by_id<QLineEdit>(page, "network-ssid")->text(), QStringLiteral("Home"));
    EXPECT_TRUE(modes[1]->isChecked());
    screenshot("device-network", true);
    // Save, clicked with the page scrolled to it: while the request runs the button is disabled,
    // and neither the focus nor the page wanders off to another control.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* scroll = by_id<QScrollArea>(window.get(), "page")->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    const int scrolled = scroll->value();
    auto* save = by_id<QPushButton>(page, "network-save");
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(controller->request_in_flight());
    EXPECT_FALSE(save->isEnabled());
    ASSERT_TRUE(wait_until(
        [&] { return controller->network().state().saved && !controller->request_in_flight(); }));
    settle();
    EXPECT_EQ(scroll->value(), scrolled);
    EXPECT_TRUE(save->hasFocus());
    const korvane::json::Value state = sim.state("a");
    EXPECT_EQ(*state.find("network")->find("name")->as_string(), "Garage");
    EXPECT_EQ(*state.find("network")->find("ssid")->as_string(), "Home");
    EXPECT_EQ(*state.find("network")->find("station_password")->as_string(), "home-pass1");
    EXPECT_EQ(by_id<QLineEdit>(page, "network-name")->accessibleName(), QStringLiteral("Name"));
    EXPECT_TRUE(has_text(page, qtext(app::kSavedNote)));
    EXPECT_TRUE(shown(page, "network-restart"));
    screenshot("device-network-saved", true);

    // A refused field: the error line, nothing sent, the typed text kept.
    name->setText(QString());
    QTest::keyClicks(name, QString(30, QLatin1Char('n')));
    click("network-save");
    ASSERT_TRUE(wait_until([&] { return controller->network().state().notice.has_value(); }));
    settle();
    EXPECT_TRUE(has_text(page, QString::fromUtf8("\u2717 The name is 30 bytes, and a board's "
                                                 "name is at most 29")));
    EXPECT_EQ(name->text(), QString(30, QLatin1Char('n')));

    // Restart Now: the device restarts, comes back and is read again.
    click("network-restart");
    settle();
    EXPECT_TRUE(has_text(page, QStringLiteral("Waiting for the device to restart...")));
    EXPECT_FALSE(shown(page, "network-section"));
    ASSERT_TRUE(wait_until([&] { return settled_connected(); }, 30s));
    settle();
    EXPECT_FALSE(shown(page, "network-restart"));
    EXPECT_EQ(name->text(), QStringLiteral("Garage"));
    EXPECT_TRUE(has_text(page, QStringLiteral("Name")));
}

TEST_F(DevicePageTest, AnUpdateOfTwoStepsFromAvailableToUpdated) {
    auto a = board("a");
    a.window = 1;  // one block in flight: each acknowledgement moves the bar on its own
    sim.add(a);
    sim.add(board("b"));
    // The first step: an image of two blocks that downloads slowly and writes slowly.
    std::string image = korvane::testing::firmware_image("1.1.0", 2 * 3840);
    bucket.routes().Get("/slow/1.1.0.bin", [image](const httplib::Request&,
                                                   httplib::Response& res) {
        res.set_content_provider(image.size(), "application/octet-stream",
                                 [image](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(100ms);
                                     sink.write(image.data() + offset,
                                                std::min<std::size_t>(1024, image.size() - offset));
                                     return true;
                                 });
    });
    publish({{.version = "1.1.0", .notes = "Bridge."},
             {.version = "1.2.0", .requires_firmware = "1.1.0", .notes = "- Faster CAN frames"}});
    bucket.put("/releases/1.1.0.json",
               fmt::format(R"({{"schemaVersion":3,"version":"1.1.0","protocolVersion":1,)"
                           R"("hardwareRevision":2,"releaseNotes":"Bridge.",)"
                           R"("image":{{"href":"{}","sha256":null}}}})",
                           bucket.url("/slow/1.1.0.bin")));
    start();
    ASSERT_TRUE(wait_until([&] { return chooser_rows(page).size() == 3; }));
    chooser_rows(page)[0]->click();
    ASSERT_TRUE(wait_until([&] { return settled_connected(); }));
    settle();
    EXPECT_TRUE(has_text(page, QStringLiteral("Version 1.2.0 is available")));
    EXPECT_TRUE(has_text(page, QStringLiteral("It takes 2 updates: 1.1.0, then 1.2.0. The device "
                                              "restarts after each, and the next one starts by "
                                              "itself.")));
    EXPECT_EQ(by_id<QPushButton>(page, "start-update")->text(), QStringLiteral("Install Updates"));
    ASSERT_TRUE(shown(page, "firmware-notes"));
    screenshot("device-available");
    click("firmware-notes");
    ASSERT_TRUE(wait_until([&] { return window->findChild<ReleaseNotesDialog*>() != nullptr; }));
    auto* dialog = window->findChild<ReleaseNotesDialog*>();
    settle();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Firmware 1.2.0"));
    const QString notes = dialog->text()->toPlainText();
    EXPECT_LT(notes.indexOf(QStringLiteral("Faster CAN frames")),
              notes.indexOf(QStringLiteral("Bridge.")));
    EXPECT_TRUE(notes.contains(QStringLiteral("1.1.0")));
    dialog->close();
    settle();

    // The first block is slow; the second is held, and the restart between the steps kept away,
    // until the test has read the page in each: what it reads does not race the device.
    sim.fault("a", {.kind = "delay", .request = "WriteUpdateBlock", .ms = 1500, .times = 1});
    sim.fault("a", {.kind = "hold", .request = "WriteUpdateBlock", .times = 1});
    sim.set("a", R"("reboot_ms":600000)");
    // From the keyboard: the focus is on Install, which goes with the click.
    auto* install = by_id<QPushButton>(page, "start-update");
    window->activateWindow();  // back from the notes dialog
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    install->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(install->hasFocus());
    QTest::keyClick(install, Qt::Key_Space);
    // Downloading: the device's controls, the chooser and the Network section are out of reach.
    ASSERT_TRUE(wait_until([&] { return shown(page, "download-progress"); }));
    EXPECT_TRUE(has_text(page, QStringLiteral("Downloading 1.1.0 (1 of 2)")));
    EXPECT_FALSE(by_id<QPushButton>(page, "identify")->isEnabled());
    EXPECT_FALSE(by_id<QPushButton>(page, "disconnect")->isEnabled());
    EXPECT_FALSE(by_id(page, "device")->isEnabled());
    EXPECT_FALSE(shown(page, "network-section"));
    EXPECT_TRUE(has_text(page, qtext(app::kKeepPluggedIn)));

    // Writing at 50%: the first of the two blocks is acknowledged.
    ASSERT_TRUE(wait_until([&] {
        const app::FirmwarePhase shown = controller->phase();
        auto* w = std::get_if<app::phase::Writing>(&shown);
        return w && w->fraction == 0.5f;
    }));
    settle();
    EXPECT_TRUE(has_text(page, QStringLiteral("Writing 1.1.0 (1 of 2)")));
    EXPECT_TRUE(has_text(page, QStringLiteral("50%")));
    ASSERT_TRUE(shown(page, "write-progress"));
    EXPECT_EQ(by_id<QProgressBar>(page, "write-progress")->value(), 50);
    screenshot("device-writing");
    sim.clear_faults("a");  // the second block's answer

    // Between the steps.
    ASSERT_TRUE(wait_until([&] { return controller->device_state().restarting(); }, 20s));
    settle();
    EXPECT_TRUE(has_text(page, QStringLiteral("Waiting for the device to restart...")));
    EXPECT_TRUE(has_text(page, QStringLiteral("Restarting into 1.1.0. The next update starts "
                                              "once the device is back.")));
    EXPECT_FALSE(shown(page, "device"));
    sim.wait_until("a",
                   [](const korvane::json::Value& s) { return !*s.find("plugged")->as_bool(); });
    sim.set("a", R"("reboot_ms":1500)");  // the next step's restart comes back by itself
    sim.plug("a");

    // The last step written and verified: Updated, with the device let go.
    ASSERT_TRUE(wait_until(
        [&] { return std::holds_alternative<app::phase::Updated>(controller->phase()); }, 60s));
    settle();
    EXPECT_TRUE(controller->device_state().not_connected());
    EXPECT_TRUE(has_text(page, QString::fromUtf8("\u2713 Updated to 1.2.0")));
    EXPECT_TRUE(has_text(page, QStringLiteral("Disconnected, so other apps, such as J2534 "
                                              "software, can use it. Connect again to check for "
                                              "updates.")));
    EXPECT_FALSE(has_text(page, QStringLiteral("Connect a device to check for updates.")));
    EXPECT_TRUE(shown(page, "connect"));
    // Connect stands where Install was: the focus is there, for the next key.
    EXPECT_TRUE(by_id(page, "connect")->hasFocus());
}

TEST_F(DevicePageTest, AllDevicesShowsTheListAndUpdatesFromIt) {
    // One to update (slowly, so that the picture shows it writing), one up to date, and one the
    // release is not for.
    auto a = board("a");
    a.window = 1;
    a.ports = std::vector<std::uint8_t>{1};
    sim.add(a);
    auto b = board("b", "1.1.0");
    b.ports = std::vector<std::uint8_t>{2};
    sim.add(b);
    auto c = board("c");
    c.bcd_device = 0x0300;
    c.ports = std::vector<std::uint8_t>{3};
    sim.add(c);
    publish({{.version = "1.1.0"}});
    start();
    ASSERT_TRUE(wait_until([&] { return chooser_rows(page).size() == 4; }));
    chooser_rows(page)[3]->click();
    ASSERT_NE(controller->all_devices(), nullptr);
    ASSERT_TRUE(wait_until([&] { return shown(page, "update-all"); }));
    EXPECT_TRUE(chooser_rows(page)[3]->isChecked());
    EXPECT_TRUE(has_text(page, QStringLiteral("3 plugged in")));
    EXPECT_FALSE(shown(page, "connect"));
    EXPECT_FALSE(shown(page, "network-section"));
    EXPECT_EQ(by_id<QPushButton>(page, "update-all")->text(), QStringLiteral("Update 1 Device"));
    for (const char* text :
         {"Version 1.1.0 is available", "\u2713 Up to date",
          "This release is not for this device's hardware.", "Firmware 1.0.0", "Firmware 1.1.0"}) {
        EXPECT_TRUE(has_text(page, QString::fromUtf8(text))) << text;
    }

    // The first block goes through after a pause; the second is held until the picture of the
    // first one acknowledged has been read, whatever the machine's pace.
    sim.fault("a", {.kind = "delay", .request = "WriteUpdateBlock", .ms = 600, .times = 1});
    sim.fault("a", {.kind = "hold", .request = "WriteUpdateBlock", .times = 1});
    // From the keyboard: the focus is on the update-all button, which goes with the press.
    auto* update_all = by_id<QPushButton>(page, "update-all");
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    update_all->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(update_all->hasFocus());
    QTest::keyClick(update_all, Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return shown(page, "device-progress-0"); }));
    EXPECT_FALSE(shown(page, "update-all"));
    EXPECT_FALSE(shown(page, "check-all"));
    EXPECT_FALSE(by_id(page, "device")->isEnabled());
    // The first of the three blocks acknowledged (the bar shows the download's progress first,
    // which a loaded machine may draw).
    ASSERT_TRUE(wait_until([&] {
        return has_text(page, QStringLiteral("Writing 1.1.0")) &&
               by_id<QProgressBar>(page, "device-progress-0")->value() >= 38;
    }));
    EXPECT_TRUE(has_text(page, QStringLiteral("38%")));
    screenshot("device-all-devices");
    sim.clear_faults("a");  // the second block's answer

    ASSERT_TRUE(wait_until([&] { return controller->all_devices()->running_updates() == 0; }, 60s));
    settle();
    EXPECT_TRUE(has_text(page, QString::fromUtf8("\u2713 Updated to 1.1.0")));
    EXPECT_TRUE(shown(page, "check-all"));
    EXPECT_FALSE(shown(page, "update-all"));
    EXPECT_TRUE(by_id(page, "device")->isEnabled());
    // Check Again stands where the update-all button was: the focus is there, for the next key.
    EXPECT_TRUE(by_id(page, "check-all")->hasFocus());

    // A single device again: the list goes, and that device is opened.
    chooser_rows(page)[1]->click();
    ASSERT_TRUE(wait_until([&] { return settled_connected(); }));
    settle();
    EXPECT_EQ(controller->all_devices(), nullptr);
    EXPECT_FALSE(shown(page, "check-all"));
    EXPECT_FALSE(shown(page, "all-devices"));
}

TEST_F(DevicePageTest, TheBootloaderBanner) {
    sim.add(board("a"));
    publish({{.version = "1.0.0"}});
    start(korvane::testing::test_bootloader_image());
    ASSERT_TRUE(wait_until([&] { return !controller->devices().empty(); }));
    click("connect");
    ASSERT_TRUE(wait_until([&] { return settled_connected(); }));
    settle();
    ASSERT_TRUE(shown(page, "update-bootloader"));
    EXPECT_TRUE(has_text(page, qtext(app::kBannerTitle)));
    EXPECT_TRUE(has_text(page, qtext(app::kBannerText)));
    screenshot("device-bootloader-banner");

    click("update-bootloader");
    settle();
    EXPECT_FALSE(shown(page, "update-bootloader"));
    EXPECT_TRUE(has_text(page, QStringLiteral("Restarting into boot mode...")));
    EXPECT_TRUE(has_text(page, qtext(app::kKeepPluggedIn)));
    EXPECT_FALSE(shown(page, "network-section"));
    ASSERT_TRUE(wait_until([&] { return shown(page, "bootloader-progress"); }, 20s));
    EXPECT_TRUE(has_text(page, QStringLiteral("Writing the bootloader")));
    ASSERT_TRUE(wait_until([&] { return settled_connected(); }, 60s));
    settle();
    EXPECT_FALSE(shown(page, "update-bootloader"));
    EXPECT_TRUE(has_text(page, QString::fromUtf8("\u2713 Up to date")));
}

// --- What a redraw may do, with views made by hand ---------------------------------------------

struct Recorder {
    std::vector<std::string> calls;
    std::vector<std::vector<releases::Release>> plans;
    std::vector<client::MacAddress> macs;
    std::vector<std::size_t> rows;
    std::vector<std::pair<app::NetworkInput, std::string>> inputs;
    std::vector<client::WifiMode> modes;
};

DeviceActions recording(Recorder& r, const app::DevicePageView& view) {
    DeviceActions a;
    a.view = [&view] { return view; };
    auto note = [&r](const char* what) { return [&r, what] { r.calls.push_back(what); }; };
    a.connect = note("connect");
    a.identify = note("identify");
    a.disconnect = note("disconnect");
    a.check_for_updates = note("check");
    a.retry = note("retry");
    a.save_network = note("save");
    a.reset_network = note("reset");
    a.restart_now = note("restart");
    a.choose_device = [&r](std::size_t row) {
        r.calls.push_back("choose");
        r.rows.push_back(row);
    };
    a.install = [&r](std::vector<releases::Release> plan) {
        r.calls.push_back("install");
        r.plans.push_back(std::move(plan));
    };
    a.update_bootloader = [&r](client::MacAddress mac) {
        r.calls.push_back("bootloader");
        r.macs.push_back(mac);
    };
    a.set_network_input = [&r](app::NetworkInput input, std::string text) {
        r.inputs.emplace_back(input, std::move(text));
    };
    a.choose_wifi_mode = [&r](client::WifiMode mode) {
        r.calls.push_back("mode");
        r.modes.push_back(mode);
    };
    return a;
}

client::UsbDevice listed(std::uint64_t id, std::string serial, std::uint8_t port) {
    client::UsbDevice d;
    d.info.id = id;
    d.info.bus_id = "1";
    d.info.ports = {port};
    d.info.serial_number = std::move(serial);
    return d;
}

releases::Release release(std::string version) {
    releases::Release r;
    r.version = std::move(version);
    return r;
}

TEST(DevicePageRedraws, RunNoActionAndKeepWhatWasTyped) {
    const auto first = listed(1, "1b4e28ba-2fa1-51d2-883f-0016d3cca427", 2);
    const auto second = listed(2, "6fa459ea-ee8a-5ca4-894e-db77e160355e", 3);
    const auto mac = *client::MacAddress::parse("02:4b:56:00:00:07");
    app::DevicePageState state;
    state.devices = {first, second};
    state.device_state = app::DeviceState{app::DeviceState::Connected{
        app::ConnectedDevice{releases::DeviceFirmware{"1.0.0", 2, 1}, second, mac}}};
    state.phase = app::phase::Available{{release("1.1.0"), release("1.2.0")}};
    state.chosen_address = client::DeviceAddress::from_usb(second);
    state.network.owner = state.chosen_address;
    client::NetworkSettings settings;
    settings.code = *client::ShortCode::from_wire('K' | 'V' << 8 | '7' << 16 | '2' << 24);
    settings.name = "Shed";
    state.network.device_settings = settings;
    state.network.inputs = app::NetworkInputs{"Shed", "", "", ""};
    state.network.revision = 1;
    state.requests_allowed = true;

    app::DevicePageView view = app::device_page_view(state);
    Recorder r;
    DevicePage page(recording(r, view));
    page.resize(700, 1400);
    page.show();
    settle();

    // Type into the name and keep the focus there, then redraw through other states.
    auto* name = by_id<QLineEdit>(&page, "network-name");
    ASSERT_EQ(name->text(), QStringLiteral("Shed"));
    page.activateWindow();
    name->setFocus();
    QTest::keyClicks(name, QStringLiteral(" 2"));
    ASSERT_EQ(r.inputs.back(),
              (std::pair<app::NetworkInput, std::string>{app::NetworkInput::Name, "Shed 2"}));
    r.inputs.clear();

    const std::vector<app::FirmwarePhase> phases = {
        app::phase::Checking{},  app::phase::UpToDate{"2.0.0"},
        app::phase::Failed{"x"}, app::phase::Unavailable{"y"},
        app::phase::Idle{},      app::phase::Available{{release("1.3.0")}}};
    for (const auto& p : phases) {
        state.phase = p;
        state.network.chosen_mode = client::WifiMode::Station;  // the user chose to join one
        view = app::device_page_view(state);
        page.refresh();
        settle();
    }
    // The row of the other device, checked by a redraw, chooses nothing either.
    state.device_state = app::DeviceState{app::DeviceState::Connected{
        app::ConnectedDevice{releases::DeviceFirmware{"1.0.0", 2, 1}, first, mac}}};
    view = app::device_page_view(state);
    page.refresh();
    settle();
    EXPECT_TRUE(r.calls.empty()) << r.calls.front();
    EXPECT_TRUE(r.inputs.empty());
    EXPECT_EQ(name->text(), QStringLiteral("Shed 2")) << "the same settings: the typed text stays";
    EXPECT_TRUE(name->hasFocus());
    EXPECT_TRUE(by_id(&page, "network-ssid")->isVisibleTo(&page));
    EXPECT_TRUE(chooser_rows(&page)[0]->isChecked());

    // New settings from the device replace what was typed.
    state.network.inputs = app::NetworkInputs{"Shed 3", "", "", ""};
    state.network.revision = 2;
    view = app::device_page_view(state);
    page.refresh();
    EXPECT_EQ(name->text(), QStringLiteral("Shed 3"));

    // Each click hands on what its control was drawn with.
    by_id<QPushButton>(&page, "start-update")->click();
    state.phase = app::phase::Available{{release("9.9.9")}};  // moved on, not yet drawn
    by_id<QPushButton>(&page, "start-update")->click();
    ASSERT_EQ(r.plans.size(), 2u);
    EXPECT_EQ(r.plans[0], (std::vector<releases::Release>{release("1.3.0")}));
    EXPECT_EQ(r.plans[1], r.plans[0]);
    by_id<QPushButton>(&page, "update-bootloader")->click();
    EXPECT_EQ(r.macs, std::vector<client::MacAddress>{mac});
    chooser_rows(&page)[1]->click();
    EXPECT_TRUE(chooser_rows(&page)[0]->isChecked()) << "until the view says otherwise";
    chooser_rows(&page)[2]->click();
    EXPECT_EQ(r.rows, (std::vector<std::size_t>{1, 2}));
    by_id(&page, "wifi-mode")->findChildren<QRadioButton*>()[0]->click();
    EXPECT_EQ(r.modes, std::vector<client::WifiMode>{client::WifiMode::AccessPoint});
    for (const char* id : {"identify", "disconnect", "network-save", "network-reset"}) {
        by_id<QPushButton>(&page, id)->click();
    }
    EXPECT_EQ(r.calls,
              (std::vector<std::string>{"install", "install", "bootloader", "choose", "choose",
                                        "mode", "identify", "disconnect", "save", "reset"}));
}

// Install pressed from the keyboard goes with its update, and the window's close is refused
// meanwhile: the update ends while that prompt holds the focus, and once it is answered the focus
// is on Connect, which stands where Install was.
TEST(DevicePageRedraws, AnUpdateThatEndsUnderThePromptOfARefusedCloseLeavesTheFocusOnConnect) {
    const auto board = listed(1, "1b4e28ba-2fa1-51d2-883f-0016d3cca427", 2);
    app::DevicePageState state;
    state.devices = {board};
    state.device_state = app::DeviceState{app::DeviceState::Connected{
        app::ConnectedDevice{releases::DeviceFirmware{"1.0.0", 2, 1}, board, std::nullopt}}};
    state.phase = app::phase::Available{{release("1.1.0")}};
    state.chosen_address = client::DeviceAddress::from_usb(board);
    state.requests_allowed = true;
    app::DevicePageView view = app::device_page_view(state);
    Recorder r;
    DevicePage page(recording(r, view));
    page.resize(700, 900);
    page.show();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));

    auto* install = by_id<QPushButton>(&page, "start-update");
    ASSERT_TRUE(install->isVisible());
    install->setFocus(Qt::TabFocusReason);
    QTest::keyClick(install, Qt::Key_Space);
    ASSERT_EQ(r.calls, std::vector<std::string>{"install"});
    state.phase = app::phase::Writing{0.5f};
    view = app::device_page_view(state);
    page.refresh();
    EXPECT_FALSE(install->isVisible());

    QMessageBox* prompt = testing::open_close_prompt(&page);
    ASSERT_NE(prompt, nullptr);
    // Updated, and the device let go.
    state.device_state = app::DeviceState{app::DeviceState::NotConnected{}};
    state.phase = app::phase::Updated{"1.1.0"};
    view = app::device_page_view(state);
    page.refresh();
    ASSERT_TRUE(shown(&page, "connect"));
    ASSERT_TRUE(testing::answer_prompt(prompt, &page));
    EXPECT_EQ(QApplication::focusWidget(), by_id(&page, "connect"));
}

// The chooser's rows keep their buttons as boards come and go: each row shows its board, chooses
// its own index, and the focus on a row now showing another board does not stay there.
TEST(DevicePageRedraws, TheChooserFollowsTheBoardsComingAndGoing) {
    app::DevicePageView view;
    Recorder r;
    DevicePage page(recording(r, view));
    page.resize(700, 900);
    page.show();
    page.activateWindow();
    auto texts = [&page] {
        std::vector<std::string> out;
        for (QRadioButton* row : chooser_rows(&page)) out.push_back(row->text().toStdString());
        return out;
    };
    auto checked = [&page]() -> std::optional<std::size_t> {
        const auto rows = chooser_rows(&page);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i]->isChecked()) return i;
        }
        return std::nullopt;
    };
    struct Step {
        std::vector<std::string> rows;
        std::optional<std::size_t> selected;
    };
    const Step steps[] = {
        {{"Port 1", "Port 2", "Port 3"}, 1},
        {{"Port 2", "Port 3"}, 0},                       // the first board left
        {{"Port 2", "Port 3", "Port 4"}, std::nullopt},  // another came
        {{"Port 4"}, 0},
        {{"Port 1", "Port 2", "Port 3", "Port 4"}, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.rows.size());
        view.header.chooser = app::ChooserView{step.rows, step.selected, true};
        page.refresh();
        settle();
        EXPECT_EQ(texts(), step.rows);
        EXPECT_EQ(checked(), step.selected);
    }
    const auto rows = chooser_rows(&page);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]->objectName(), QStringLiteral("device-%1").arg(i));
    }
    rows[2]->click();
    EXPECT_EQ(r.rows, std::vector<std::size_t>{2});

    // The focus on the first row, which then shows the next board.
    rows[0]->setFocus();
    ASSERT_TRUE(rows[0]->hasFocus());
    view.header.chooser = app::ChooserView{{"Port 2", "Port 3", "Port 4"}, 2, true};
    page.refresh();
    settle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Port 2", "Port 3", "Port 4"}));
    EXPECT_FALSE(rows[0]->hasFocus());
}

}  // namespace
}  // namespace korvane::gui
