#include "qt_ui.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <chrono>

#include "kit/build.hpp"
#include "kit/prompt.hpp"
#include "kit/toast.hpp"

namespace korvane::gui {

// Receives the event that says posted work waits, and runs that work, in order.
class QtUi::Context final : public QObject {
  public:
    explicit Context(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    static QEvent::Type drain_event() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    bool event(QEvent* event) override {
        std::deque<std::function<void()>> batch;
        bool ours = false;
        {
            // Taken before the event is looked at: the posting thread made the event under this
            // lock, and Qt's own hand-over is not one the thread checkers can see.
            std::lock_guard lock(shared_->mutex);
            ours = event->type() == drain_event();
            if (ours) batch.swap(shared_->posted);
        }
        if (!ours) return QObject::event(event);
        for (auto& fn : batch) {
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->context != this) return true;  // shut down by an earlier one
            }
            if (shared_->run != nullptr) {
                shared_->run(fn.target_type(), fn);
            } else {
                fn();
            }
        }
        return true;
    }

  private:
    std::shared_ptr<Shared> shared_;
};

QtUi::QtUi() {
    shared_->context = new Context(shared_);
}

QtUi::~QtUi() {
    Context* context = nullptr;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        context = std::exchange(shared_->context, nullptr);
        dropped.swap(shared_->posted);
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

void QtUi::set_run_posted(RunPosted run) {
    shared_->run = run;
}

void QtUi::shut_down() {
    Context* context = nullptr;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        context = std::exchange(shared_->context, nullptr);
        dropped.swap(shared_->posted);
    }
    // Deleting the context removes its pending event and its timers.
    delete context;
}

void QtUi::post(std::function<void()> fn) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->context == nullptr) return;  // `fn` is released on the posting thread
    const bool first = shared_->posted.empty();
    shared_->posted.push_back(std::move(fn));
    // One event for a run of posts: the context takes everything queued when it runs.
    if (first) QCoreApplication::postEvent(shared_->context, new QEvent(Context::drain_event()));
}

void QtUi::after(app::Duration delay, std::function<void()> fn) {
    Context* context = nullptr;
    {
        std::lock_guard lock(shared_->mutex);
        context = shared_->context;
    }
    if (context == nullptr) return;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    QTimer::singleShot(std::max(ms, std::chrono::milliseconds(0)), context, std::move(fn));
}

void QtUi::warn(app::Prompt prompt) {
    QStringList answers;
    for (const auto& answer : prompt.answers) answers.push_back(kit::qtext(answer));
    kit::open_prompt(window_, kit::qtext(prompt.message), kit::qtext(prompt.detail), answers);
}

void QtUi::notify(std::string text) {
    if (toasts_) toasts_->push(kit::qtext(text));
}

void QtUi::open_url(std::string url) {
    // Only the start of the system's handler is known: what it then does is not.
    if (!QDesktopServices::openUrl(QUrl(kit::qtext(url), QUrl::StrictMode))) {
        notify(std::string(kOpenUrlFailed) + url);
    }
}

}  // namespace korvane::gui
