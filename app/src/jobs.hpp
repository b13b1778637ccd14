#pragma once
// The job pattern of the page entities: the work runs as a task on the runtime, and its result
// (and its progress) is applied to the entity on the GUI thread, through `Ui::post`, only while
// the entity still exists. The task owns what it was given; it never touches the entity.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// How a job with progress tells the page where it stands: called on the job's own thread.
template <typename P>
using Progress = std::function<void(P)>;

// A job with progress: `make_body(progress)` gives the task's body, which reports through
// `progress`; each value reaches `on_progress(owner, value)` on the GUI thread in the order sent,
// and the outcome reaches `apply(owner, result)` after the last of them (both go through the one
// queue of `Ui::post`, and the task has sent everything before it ends).
template <typename P, typename Owner, typename MakeBody, typename OnProgress, typename Apply>
auto run_job_with_progress(rt::Runtime& runtime, std::shared_ptr<Ui> ui, std::weak_ptr<Owner> owner,
                           MakeBody make_body, OnProgress on_progress, Apply apply) {
    Progress<P> progress = post_to(ui, owner, std::move(on_progress));
    return run_job(runtime, std::move(ui), std::move(owner), make_body(std::move(progress)),
                   std::move(apply));
}

namespace detail {
inline const std::string& error_text(const std::string& error) {
    return error;
}
template <typename E>
std::string error_text(const E& error) {
    return error.text();
}
}  // namespace detail

// The failure of a job as the pages show it: its own error's text, or how its task ended without
// a value (cancelled, panicked); none when it succeeded.
template <typename T, typename E>
std::optional<std::string> failure_text(const rt::TaskResult<std::expected<T, E>>& result) {
    if (!result) return result.error().text();
    if (!*result) return std::string(detail::error_text(result->error()));
    return std::nullopt;
}

}  // namespace korvane::app
