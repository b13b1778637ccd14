#pragma once
// The Qt side of the page entities' toolkit interface. Posted work waits in a queue of our own,
// under its own lock, and a payload-free event on a context object that lives on the GUI thread
// runs it there; timers are parented to the same object. Once the context is gone (`shut_down`)
// nothing posted or timed runs. Posting is safe from any thread at any time, also while or after
// the window is torn down.

#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeinfo>

#include "korvane/app/ui.hpp"

class QObject;
class QWidget;

namespace korvane::gui {

namespace kit {
class ToastLayer;
}

// The notification when the system's URL handler could not be started, followed by the address.
inline constexpr std::string_view kOpenUrlFailed = "Could not open the address: ";

class QtUi final : public app::Ui {
  public:
    // On the GUI thread.
    QtUi();
    ~QtUi() override;

    // The window that shows prompts, and its notification layer.
    void attach(QWidget* window, kit::ToastLayer* toasts);
    // Drops everything posted or timed that has not run, and all that comes later. GUI thread.
    void shut_down();

    // Runs each piece of posted work in place of the context, which then only hands it on: for
    // benchmarks that time the work one piece at a time. `origin` is the type of the callable
    // that was posted, which names where it was made. GUI thread; none: the context runs it.
    using RunPosted = void (*)(const std::type_info& origin, std::function<void()>& fn);
    void set_run_posted(RunPosted run);

    void post(std::function<void()> fn) override;
    void after(app::Duration delay, std::function<void()> fn) override;
    void warn(app::Prompt prompt) override;
    void notify(std::string text) override;
    // Hands the address to the system's URL handler; notifies when there is none to start.
    void open_url(std::string url) override;

  private:
    class Context;
    // What the posting threads and the context share; it outlives whichever goes first.
    struct Shared {
        std::mutex mutex;
        Context* context = nullptr;  // deleted on the GUI thread
        std::deque<std::function<void()>> posted;
        RunPosted run = nullptr;  // read and set on the GUI thread only
    };

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    QPointer<QWidget> window_;
    QPointer<kit::ToastLayer> toasts_;
};

}  // namespace korvane::gui
