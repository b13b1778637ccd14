#pragma once
// What the GUI toolkit gives the page entities, and how the entities tell their views that they
// changed. The entities know nothing of the toolkit: the Qt layer implements `Ui` and observes
// the entities; tests drive them with a manual queue and a fake clock.
//
// Every entity lives on the GUI thread. Work that waits runs on the runtime and comes back
// through `Ui::post`, holding only a weak handle of its entity, so that a result for an entity
// that is gone is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvane/core/foreground.hpp"

namespace korvane::app {

using Duration = std::chrono::steady_clock::duration;

// A warning prompt with fixed answers, shown in the main window.
struct Prompt {
    std::string message;
    std::string detail;
    std::vector<std::string> answers;
    bool operator==(const Prompt&) const = default;
};

class Ui : public rt::Foreground {
  public:
    // post(fn), inherited: from any thread; `fn` runs on the GUI thread after what was posted
    // before it. Nothing posted runs once the GUI is gone.

    // A one-shot timer: `fn` runs on the GUI thread once `delay` has passed. GUI thread only.
    virtual void after(Duration delay, std::function<void()> fn) = 0;
    // Shows the prompt and returns at once; its answer is not awaited.
    virtual void warn(Prompt prompt) = 0;
    // A window notification: a short error text the user should see.
    virtual void notify(std::string text) = 0;
    // Hands an address to the system's URL handler. Callers check what they pass.
    virtual void open_url(std::string url) = 0;
};

// Released, it stops the observation it came from.
class Subscription {
  public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : list_(std::move(other.list_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

  private:
    friend class Observable;
    struct List;
    Subscription(std::weak_ptr<List> list, std::uint64_t id) : list_(std::move(list)), id_(id) {}
    std::weak_ptr<List> list_;
    std::uint64_t id_ = 0;
};

// An entity that views observe. `changed()` is "ask for a redraw": every observer is called at
// once, on the GUI thread, in the order they subscribed.
class Observable {
  public:
    Observable();
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;
    virtual ~Observable();

    [[nodiscard]] Subscription observe(std::function<void()> on_change) const;
    // How many times the entity has changed; tests read it.
    std::uint64_t revision() const { return revision_; }

  protected:
    void changed();
    const std::shared_ptr<Subscription::List>& observers() const { return observers_; }

  private:
    std::shared_ptr<Subscription::List> observers_;
    std::uint64_t revision_ = 0;
};

// An entity that shows a list whose rows its views may redraw one at a time. `row_changed(index)`
// is "only this row looks different": the row observers are called with its index, and the
// entity's other observers are not. `changed()` still means that anything, the rows included,
// may have changed.
class ListObservable : public Observable {
  public:
    [[nodiscard]] Subscription observe_rows(std::function<void(std::size_t index)> on_row) const;

  protected:
    void row_changed(std::size_t index);
};

}  // namespace korvane::app
