// Development tool: draws every scene of the showcase (each page in each state worth a look) on
// the offscreen platform, at the window's size, at its minimum and on a large screen, and writes
// one PNG each (and one of the release-notes dialog and one of a notification) into the given
// folder, for review by eye: `NAME.png` at 760 x 560, `NAME-640x480.png` at 640 x 480,
// `NAME-1280x800.png` at 1280 x 800, and for a page taller than the window the whole page as well
// (`...-whole.png`). In each the page's first control has the keyboard focus; and the Device and
// Settings pages are drawn once for each stop of the Tab key (`page-device-tab-N.png`, ...).
//
//     korvane_screenshots OUT_DIR

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollArea>

#include <cstdio>

#include "brand.hpp"
#include "kit/build.hpp"
#include "kit/tab_order.hpp"
#include "kit/toast.hpp"
#include "korvane/core/runtime.hpp"
#include "main_window.hpp"
#include "release_notes.hpp"
#include "showcase.hpp"

using namespace korvane;

namespace {

bool save(QWidget& widget, const QString& path) {
    if (!widget.grab().save(path)) return false;
    std::printf("%s\n", qPrintable(path));
    return true;
}

// The scenes' files, as they were first named.
QString file_name(const std::string& scene) {
    const QString name = gui::kit::qtext(scene);
    return name.startsWith(QLatin1String("all-devices")) ? name : QStringLiteral("page-") + name;
}

// The first control under `root` that Tab reaches.
QWidget* first_stop(QWidget* root) {
    for (QWidget* w : gui::kit::reading_order(root)) {
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) return w;
    }
    return root;
}

// Gives the keyboard focus to the first control of the page shown, as Tab from the sidebar does.
void focus_page(gui::MainWindow& window, QScrollArea* area) {
    QWidget* first = first_stop(area->widget());
    first->setFocus(Qt::TabFocusReason);
    area->ensureWidgetVisible(first);
    window.activateWindow();
    gui::Showcase::settle();
}

// The scene drawn once for each stop of the Tab key, from the title bar's first control round to
// it again: `page-SCENE-tab-N.png`.
bool tab_tour(gui::Showcase& showcase, const QDir& out, const std::string& scene) {
    showcase.show(scene);
    gui::MainWindow& window = showcase.window();
    window.activateWindow();
    QWidget* first = first_stop(&window);
    first->setFocus(Qt::TabFocusReason);
    for (int stop = 1; stop <= 40; ++stop) {
        gui::Showcase::settle();
        const QString name =
            QStringLiteral("page-%1-tab-%2.png").arg(gui::kit::qtext(scene)).arg(stop);
        if (!save(window, out.filePath(name))) return false;
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(QApplication::focusWidget(), &tab);
        if (QApplication::focusWidget() == first) break;
    }
    return true;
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
    gui::Showcase showcase(runtime);
    gui::MainWindow& window = showcase.window();
    auto* area = window.findChild<QScrollArea*>(QStringLiteral("page"));
    const std::pair<QSize, QString> sizes[] = {{QSize(760, 560), QString()},
                                               {QSize(640, 480), QStringLiteral("-640x480")},
                                               {QSize(1280, 800), QStringLiteral("-1280x800")}};
    for (const auto& [size, suffix] : sizes) {
        window.resize(size);
        for (const std::string& scene : showcase.scene_names()) {
            showcase.show(scene);
            focus_page(window, area);
            const QString name = file_name(scene) + suffix;
            if (!save(window, out.filePath(name + QStringLiteral(".png")))) return 1;
            if (area->widget()->height() > area->viewport()->height() &&
                !save(*area->widget(), out.filePath(name + QStringLiteral("-whole.png")))) {
                return 1;
            }
        }
    }

    window.resize(760, 560);
    for (const char* scene : {"device", "settings"}) {
        if (!tab_tour(showcase, out, scene)) return 1;
    }

    showcase.show("about");
    window.findChild<QPushButton*>(QStringLiteral("app-update"))->click();
    gui::Showcase::settle();
    if (auto* dialog = window.findChild<gui::ReleaseNotesDialog*>()) {
        if (!save(*dialog, out.filePath(QStringLiteral("release-notes.png")))) return 1;
        dialog->close();
    }
    window.toasts()->push(QStringLiteral("Could not save the setting: No space left on device"));
    gui::Showcase::settle();
    if (!save(window, out.filePath(QStringLiteral("notification.png")))) return 1;
    // A click on "Download" where no program opens addresses.
    window.findChild<QPushButton*>(QStringLiteral("app-update"))->click();
    gui::Showcase::settle();
    if (auto* dialog = window.findChild<gui::ReleaseNotesDialog*>()) {
        dialog->findChild<QPushButton*>(QStringLiteral("release-notes-link"))->click();
    }
    gui::Showcase::settle();
    return save(window, out.filePath(QStringLiteral("notification-address.png"))) ? 0 : 1;
}
