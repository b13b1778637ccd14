#pragma once
// Helpers of the GUI tests: waiting on the event loop, finding widgets by element id, the prompt
// of a refused close, a URL handler that records what the program would hand to the system, and
// a window with the toolkit attached.

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/prompt.hpp"
#include "kit/toast.hpp"
#include "qt_ui.hpp"

namespace korvane::testing {

// Runs the event loop until `done` holds; false after `limit` (a hang guard).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets the queued calls and posted events run.
inline void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

template <typename T = QWidget>
T* by_id(const QObject* root, const char* id) {
    return root->findChild<T*>(QString::fromLatin1(id));
}

// The top-level widgets of a type that are visible now (dialogs, prompts).
template <typename T>
std::vector<T*> visible_top_levels() {
    std::vector<T*> found;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* t = qobject_cast<T*>(w); t != nullptr && t->isVisible()) found.push_back(t);
    }
    return found;
}

// The prompt of a close refused during an update, opened over `window`; none unless it takes the
// focus. (A prompt's window counts as active while its owner is, so the focus itself is waited
// for.)
inline QMessageBox* open_close_prompt(QWidget* window) {
    QMessageBox* prompt = gui::kit::open_prompt(
        window, QStringLiteral("An update is in progress"),
        QStringLiteral("Wait for it to finish before closing Korvane."), {QStringLiteral("OK")});
    if (!wait_until([&] { return QApplication::activeWindow() == prompt; })) return nullptr;
    return prompt;
}

// Answers the prompt, and makes `window` active again as the desktop makes a prompt's owner once
// the prompt goes (the offscreen platform activates no window by itself); whether it is.
inline bool answer_prompt(QMessageBox* prompt, QWidget* window) {
    if (prompt->buttons().size() != 1) return false;
    prompt->buttons().front()->click();
    if (prompt->isVisible()) return false;
    window->activateWindow();
    return wait_until([&] { return QApplication::activeWindow() == window; });
}

// Registered for https, http and file while it lives: records each address instead of opening it.
class UrlRecorder : public QObject {
    Q_OBJECT
  public:
    UrlRecorder() {
        for (const char* scheme : {"https", "http", "file"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "record");
        }
    }
    ~UrlRecorder() override {
        for (const char* scheme : {"https", "http", "file"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
    std::vector<std::string> opened;

  public Q_SLOTS:
    void record(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

// A shown window with a notification layer and the toolkit attached to it, shut down at the end.
struct AttachedUi {
    AttachedUi() {
        window.resize(600, 400);
        toasts = new gui::kit::ToastLayer(&window);
        window.show();
        ui->attach(&window, toasts);
    }
    ~AttachedUi() { ui->shut_down(); }
    AttachedUi(const AttachedUi&) = delete;
    AttachedUi& operator=(const AttachedUi&) = delete;

    QWidget window;
    gui::kit::ToastLayer* toasts = nullptr;
    std::shared_ptr<gui::QtUi> ui = std::make_shared<gui::QtUi>();
};

}  // namespace korvane::testing
