// Text from outside the program (a device's firmware text and Wi-Fi names, a manifest's version
// texts, the registry's driver version, error texts quoting an address) reaches every label as it
// is: markup shows literally and makes Qt load nothing.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTextDocument>

#include <functional>

#include "about_page.hpp"
#include "kit/build.hpp"
#include "kit/prompt.hpp"
#include "kit/toast.hpp"
#include "korvane/core/runtime.hpp"
#include "main_window.hpp"
#include "pages/all_devices_widget.hpp"
#include "pages/device_page.hpp"
#include "pages/driver_page.hpp"
#include "pages/logging_card.hpp"
#include "qt_test_support.hpp"
#include "qt_ui.hpp"
#include "showcase.hpp"

namespace korvane::gui {
namespace {

using testing::settle;

// A picture on disk, and whether anything opened it since the watch began (inotify). Windows
// has no watch of a file's opening that wine offers too: there the picture is only named, what
// reads it goes unseen, and the labels are checked by their text and format alone.
#ifdef _WIN32
class WatchedImage {
  public:
    static constexpr bool kWatched = false;
    WatchedImage() : path_(dir_.filePath(QStringLiteral("picture.png"))) {
        QImage(200, 200, QImage::Format_RGB32).save(path_);
    }
    const QString& path() const { return path_; }
    bool opened() const { return false; }

  private:
    QTemporaryDir dir_;
    QString path_;
};
#else
class WatchedImage {
  public:
    static constexpr bool kWatched = true;
    WatchedImage() : path_(dir_.filePath(QStringLiteral("picture.png"))) {
        QImage(200, 200, QImage::Format_RGB32).save(path_);
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, path_.toLocal8Bit().constData(), IN_OPEN);
    }
    ~WatchedImage() { ::close(fd_); }
    const QString& path() const { return path_; }
    bool opened() const {
        char buffer[4096];
        bool any = false;
        while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
        return any;
    }

  private:
    QTemporaryDir dir_;
    QString path_;
    int fd_ = -1;
};
#endif

// What a manifest, a device or an error text could carry in place of `what`: bold, a link and a
// local image.
std::string markup(const std::string& what, const QString& image) {
    return what + " <b>1.0</b> <a href=\"https://a.example/\">link</a> <img src=\"" +
           image.toStdString() + "\">";
}

// The label showing exactly `text`, shown and drawn as plain text; null when none does.
const QLabel* literal_label(const QWidget* root, const QString& text) {
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (label->text() != text || !label->isVisibleTo(root)) continue;
        if (label->textFormat() != Qt::PlainText) return nullptr;
        // A label drawn through a text document (rich text, or selectable text) holds one; its
        // text must be the label's, letter for letter.
        for (const QTextDocument* doc : label->findChildren<QTextDocument*>()) {
            if (doc->toPlainText() != text) return nullptr;
        }
        return label;
    }
    return nullptr;
}

class PlainText : public ::testing::Test {
  protected:
    std::string outside(const std::string& what) const { return markup(what, image.path()); }
    // Every text of `whats` is found, literally, on `root` (after it is drawn).
    void expect_literal(QWidget* root, const std::vector<std::string>& whats) {
        root->grab();  // lays out and paints: a rich text would load its image now
        for (const std::string& what : whats) {
            EXPECT_NE(literal_label(root, kit::qtext(outside(what))), nullptr) << what;
        }
    }
    WatchedImage image;
};

TEST_F(PlainText, TheDetectorSeesARichLabelLoadItsImage) {
    if (!WatchedImage::kWatched) GTEST_SKIP() << "no watch of a file's opening here";
    QLabel rich(kit::qtext(outside("rich")));
    rich.show();
    rich.grab();
    EXPECT_TRUE(image.opened()) << "the watch sees what a rich-text label reads";
    EXPECT_EQ(literal_label(&rich, rich.text()), nullptr);
}

TEST_F(PlainText, TheDevicePageInEachState) {
    app::DevicePageView view;
    view.header.status = app::ToneText{outside("status"), app::Tone::Success};
    view.header.detail = outside("firmware");
    view.header.busy = outside("busy");
    view.header.message = app::ToneText{outside("message"), app::Tone::Danger};
    view.firmware.kind = app::FirmwareAreaView::Kind::Panel;
    app::FirmwarePanelView& panel = view.firmware.panel;
    panel.headline = app::ToneText{outside("headline"), app::Tone::Normal};
    panel.busy = outside("panel busy");
    panel.progress =
        app::ProgressView{"write-progress", outside("step"), 0.5f, outside("percent"), 50};
    panel.note = app::ToneText{outside("note"), app::Tone::Muted};
    app::NetworkView network;
    network.kind = app::NetworkView::Kind::Form;
    network.form.code = outside("code");
    network.form.name = {outside("name label"), outside("name")};
    network.form.wifi_now = outside("wifi now");
    network.form.error = outside("wifi error");
    network.form.saved = true;
    view.network = network;

    DeviceActions actions;
    actions.view = [&view] { return view; };
    DevicePage page(actions);
    page.resize(700, 1400);
    page.show();
    settle();
    expect_literal(&page,
                   {"status", "firmware", "busy", "message", "headline", "panel busy", "step",
                    "percent", "note", "code", "name label", "wifi now", "wifi error"});

    view.firmware.kind = app::FirmwareAreaView::Kind::Hint;
    view.firmware.hint = outside("hint");
    view.network->kind = app::NetworkView::Kind::ReadFailed;
    view.network->line = outside("read failed");
    page.refresh();
    settle();
    expect_literal(&page, {"hint", "read failed"});
    EXPECT_FALSE(image.opened());
}

TEST_F(PlainText, TheAllDevicesList) {
    app::AllDevicesView view;
    view.kind = app::AllDevicesView::Kind::Rows;
    app::DeviceRowView busy{outside("location"),
                            outside("row firmware"),
                            {app::RowStatusLine::Kind::Busy, outside("row busy")},
                            "p-0"};
    app::DeviceRowView text{
        "b", std::nullopt, {app::RowStatusLine::Kind::Text, outside("row text")}, "p-1"};
    app::DeviceRowView progress{"c",
                                std::nullopt,
                                {app::RowStatusLine::Kind::Progress, outside("row step"),
                                 app::Tone::Normal, outside("row percent"), 40},
                                "p-2"};
    view.rows = {busy, text, progress};
    view.notice = outside("notice");
    AllDevicesWidget list(AllDevicesWidget::Actions{.view = [&view] { return view; }});
    list.resize(700, 800);
    list.show();
    settle();
    expect_literal(&list, {"location", "row firmware", "row busy", "row text", "row step",
                           "row percent", "notice"});

    view.kind = app::AllDevicesView::Kind::ListError;
    view.message = outside("list error");
    list.refresh();
    expect_literal(&list, {"list error"});
    EXPECT_FALSE(image.opened());
}

TEST_F(PlainText, TheDriverPageAndTheLoggingCard) {
    // The registry's version and the failure, through the page's own view.
    releases::DriverRelease published;
    published.version = outside("published");
    app::DriverPageView view = app::driver_page_view(
        app::DriverStatus{app::DriverStatus::Ready{published}},
        app::InstalledDriver{app::InstalledDriver::Version{outside("installed")}}, false);
    DriverPage page(DriverPage::Actions{.view = [&view] { return view; }});
    page.resize(700, 300);
    page.show();
    settle();
    page.grab();
    EXPECT_NE(literal_label(&page, kit::qtext("Version " + outside("installed") + " installed")),
              nullptr);

    view = app::DriverPageView{};
    view.kind = app::DriverPageView::Kind::Installing;
    view.busy_text = outside("installing");
    view.note = outside("hint");
    page.refresh();
    expect_literal(&page, {"installing", "hint"});
    view.kind = app::DriverPageView::Kind::Downloading;
    view.download_label = outside("downloading");
    view.percent = outside("percent");
    page.refresh();
    expect_literal(&page, {"downloading", "percent"});
    view.kind = app::DriverPageView::Kind::Failed;
    view.failure_line = outside("failure");
    page.refresh();
    expect_literal(&page, {"failure"});

    app::LoggingCardView card_view;
    card_view.description = outside("description");
    card_view.failure_line = outside("config failure");
    card_view.failure_note = outside("config note");
    LoggingCard card(LoggingCard::Actions{.view = [&card_view] { return card_view; }});
    card.resize(700, 300);
    card.show();
    settle();
    expect_literal(&card, {"description", "config failure", "config note"});
    EXPECT_FALSE(image.opened());
}

TEST_F(PlainText, TheAboutPageNotificationsAndPrompts) {
    AboutPage about(AboutPage::Content{
        .app_version = outside("version"),
        .support_email = outside("email"),
        .copyright = outside("copyright"),
        .device =
            [this] {
                return app::AboutDevice{outside("device firmware"), outside("hardware"),
                                        outside("id")};
            },
    });
    about.resize(700, 600);
    about.show();
    settle();
    expect_literal(&about, {"version", "email", "copyright", "device firmware", "hardware", "id"});

    testing::AttachedUi attached;
    auto& [window, toasts, ui] = attached;
    ui->notify(outside("notification"));
    settle();
    expect_literal(&window, {"notification"});
    ui->warn({outside("prompt"), outside("prompt detail"), {"OK"}});
    settle();
    auto* box = testing::by_id<QMessageBox>(&window, "prompt");
    ASSERT_NE(box, nullptr);
    expect_literal(box, {"prompt", "prompt detail"});
    box->close();
    EXPECT_FALSE(image.opened());
}

// Any label of any page, in every state the showcase draws, is a plain-text one.
TEST(PlainTextEverywhere, EveryLabelOfEveryPage) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    Showcase showcase(runtime);
    for (const std::string& scene : showcase.scene_names()) {
        ASSERT_TRUE(showcase.show(scene));
        for (const QLabel* label : showcase.window().findChildren<QLabel*>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText)
                << scene << ": " << label->objectName().toStdString() << " \""
                << label->text().toStdString() << "\"";
        }
    }
}

}  // namespace
}  // namespace korvane::gui
