#pragma once
// The job pattern of the page entities: the work runs as a task on the runtime, and its result
// (and its progress) is applied to the entity on the GUI thread, through `Ui::post`, only while
// the entity still exists. The task owns what it was given; it never touches the entity.

#include <memory>
#include <utility>

#include "korvane/app/ui.hpp"
#include "korvane/core/runtime.hpp"

namespace korvane::app {

// Spawns `body` and, once it has ended, calls `apply(owner, result)` on the GUI thread. The
// result is a TaskResult: the body's value, or how the task ended without one. The handle may
// abort the task; its result belongs to `apply` (do not join it).
template <typename T, typename Owner, typename Apply>
rt::Task<T> run_job(rt::Runtime& runtime, std::shared_ptr<Ui> ui, std::weak_ptr<Owner> owner,
                    rt::Async<T> body, Apply apply) {
    rt::Task<T> task = runtime.spawn(std::move(body));
    task.on_finish([ui = std::move(ui), owner = std::move(owner),
                    apply = std::move(apply)](rt::TaskResult<T> result) mutable {
        auto boxed = std::make_shared<rt::TaskResult<T>>(std::move(result));
        ui->post([owner, apply, boxed]() mutable {
            if (auto self = owner.lock()) apply(*self, std::move(*boxed));
        });
    });
    return task;
}

// A callable for a runtime task that hands each value to `apply(owner, value)` on the GUI
// thread, in the order sent; values for an entity that is gone are dropped.
template <typename Owner, typename Apply>
auto post_to(std::shared_ptr<Ui> ui, std::weak_ptr<Owner> owner, Apply apply) {
    return [ui = std::move(ui), owner = std::move(owner), apply = std::move(apply)](auto value) {
        ui->post([owner, apply, value = std::move(value)]() mutable {
            if (auto self = owner.lock()) apply(*self, std::move(value));
        });
    };
}

}  // namespace korvane::app
