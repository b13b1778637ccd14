#include "korvane/app/ui.hpp"

#include <algorithm>

namespace korvane::app {

struct Subscription::List {
    std::uint64_t last_id = 0;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> entries;
};

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        list_ = std::move(other.list_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Subscription::reset() {
    if (auto list = list_.lock()) {
        std::erase_if(list->entries, [this](const auto& e) { return e.first == id_; });
    }
    list_.reset();
    id_ = 0;
}

Observable::Observable() : observers_(std::make_shared<Subscription::List>()) {}

Observable::~Observable() = default;

Subscription Observable::observe(std::function<void()> on_change) const {
    std::uint64_t id = ++observers_->last_id;
    observers_->entries.emplace_back(id,
                                     std::make_shared<std::function<void()>>(std::move(on_change)));
    return Subscription(observers_, id);
}

void Observable::changed() {
    ++revision_;
    // A copy: an observer may subscribe or unsubscribe while it is called.
    auto entries = observers_->entries;
    for (const auto& [id, fn] : entries) {
        bool still_there = std::any_of(observers_->entries.begin(), observers_->entries.end(),
                                       [id = id](const auto& e) { return e.first == id; });
        if (still_there) (*fn)();
    }
}

}  // namespace korvane::app
