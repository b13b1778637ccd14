#include "qt_ui.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <chrono>

#include "kit/prompt.hpp"
#include "kit/toast.hpp"

namespace korvane::gui {

QtUi::QtUi() : context_(new QObject) {}

QtUi::~QtUi() {
    QObject* context = nullptr;
    {
        std::lock_guard lock(mutex_);
        context = std::exchange(context_, nullptr);
    }
    if (context == nullptr) return;
    if (QThread::currentThread() == context->thread()) {
        delete context;
    } else {
        context->deleteLater();
    }
}

void QtUi::attach(QWidget* window, kit::ToastLayer* toasts) {
    window_ = window;
    toasts_ = toasts;
}

void QtUi::shut_down() {
    QObject* context = nullptr;
    {
        std::lock_guard lock(mutex_);
        context = std::exchange(context_, nullptr);
    }
    // Deleting the context removes the calls still queued for it, and its timers.
    delete context;
}

void QtUi::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (context_ == nullptr) return;
    QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

void QtUi::after(app::Duration delay, std::function<void()> fn) {
    if (context_ == nullptr) return;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    QTimer::singleShot(std::max(ms, std::chrono::milliseconds(0)), context_, std::move(fn));
}

void QtUi::warn(app::Prompt prompt) {
    QStringList answers;
    for (const auto& answer : prompt.answers) answers.push_back(QString::fromStdString(answer));
    kit::open_prompt(window_, QString::fromStdString(prompt.message),
                     QString::fromStdString(prompt.detail), answers);
}

void QtUi::notify(std::string text) {
    if (toasts_) toasts_->push(QString::fromStdString(text));
}

void QtUi::open_url(std::string url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

}  // namespace korvane::gui
