/*
 * Keeps lists of callbacks for observable objects and calls them on a change. The observable owns
 * the list, while a Subscription holds only a weak reference and an id, so it may outlive what it
 * observes.
 */
#include "korvane/app/ui.hpp"

#include <algorithm>

namespace korvane::app {

struct Subscription::List {
    template <typename Fn>
    using Entries = std::vector<std::pair<std::uint64_t, std::shared_ptr<Fn>>>;

    // One counter serves both lists, so an id is unique across them and reset() can erase by id
    // from both. Ids start at 1; 0 marks an empty subscription.
    std::uint64_t last_id = 0;
    Entries<std::function<void()>> entries;
    Entries<std::function<void(std::size_t)>> row_entries;

    template <typename Fn>
    Subscription add(const std::shared_ptr<List>& self, Entries<Fn>& to, Fn fn) {
        std::uint64_t id = ++last_id;
        to.emplace_back(id, std::make_shared<Fn>(std::move(fn)));
        return Subscription(self, id);
    }

    // Calls each observer of `of` that is still there when its turn comes: an observer may
    // subscribe or unsubscribe while it is called.
    template <typename Fn, typename... Args>
    void call(const Entries<Fn>& of, const Args&... args) {
        // The copy shares the functions, so an observer that unsubscribes itself stays alive until
        // it returns. With observers 1, 2 and 3, if 1 removes 2 and adds 4, then 3 is called next
        // and 4 waits for the next change.
        auto copy = of;
        for (const auto& [id, fn] : copy) {
            bool still_there = std::any_of(of.begin(), of.end(),
                                           [id = id](const auto& e) { return e.first == id; });
            if (still_there) (*fn)(args...);
        }
    }
};

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Without this the old observer would stay registered with no handle left to remove it.
        reset();
        list_ = std::move(other.list_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Subscription::reset() {
    if (auto list = list_.lock()) {
        auto ours = [this](const auto& e) { return e.first == id_; };
        std::erase_if(list->entries, ours);
        std::erase_if(list->row_entries, ours);
    }
    list_.reset();
    id_ = 0;
}

Observable::Observable() : observers_(std::make_shared<Subscription::List>()) {}

Observable::~Observable() = default;

Subscription Observable::observe(std::function<void()> on_change) const {
    return observers_->add(observers_, observers_->entries, std::move(on_change));
}

void Observable::changed() {
    // Raised first, so observers already see the new revision.
    ++revision_;
    observers_->call(observers_->entries);
}

Subscription ListObservable::observe_rows(std::function<void(std::size_t)> on_row) const {
    const auto& list = observers();
    return list->add(list, list->row_entries, std::move(on_row));
}

void ListObservable::row_changed(std::size_t index) {
    observers()->call(observers()->row_entries, index);
}

}  // namespace korvane::app
