#include "korvane/core/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <random>

namespace korvane::rt {

namespace {
thread_local Runtime* t_runtime = nullptr;
thread_local bool t_foreground = false;

std::minstd_rand& thread_rng() {
    thread_local std::minstd_rand rng(std::random_device{}());
    return rng;
}

// How long releasing the runtime waits for aborted tasks to unwind before it stops the workers.
constexpr auto kStopGrace = std::chrono::seconds(2);
}  // namespace

Runtime* current_runtime() {
    return t_runtime;
}

void mark_foreground_thread() {
    t_foreground = true;
}

bool may_block_on_tasks() {
    return t_runtime == nullptr && !t_foreground;
}

namespace {
std::atomic<PanicHook> g_panic_hook{nullptr};
}

PanicHook set_panic_hook(PanicHook hook) {
    return g_panic_hook.exchange(hook);
}

namespace detail {

bool coin_flip() {
    return (thread_rng()() & 1u) != 0;
}

TaskEnd end_from_exception(std::exception_ptr e) {
    auto report = [&] {
        if (PanicHook hook = g_panic_hook.load()) hook(e);
    };
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        if (err.code() == asio::error::operation_aborted) return {TaskEnd::Kind::Aborted, {}};
        report();
        return {TaskEnd::Kind::Panicked, err.what()};
    } catch (const std::exception& err) {
        report();
        return {TaskEnd::Kind::Panicked, err.what()};
    } catch (...) {
        report();
        return {TaskEnd::Kind::Panicked, "unknown exception"};
    }
}

void TaskStateBase::abort() {
    std::unique_lock lock(mutex_);
    if (done_ || !executor_) return;
    abort_requested_ = true;
    // Before the launch has put the task's cancellation in place, an abort from another thread
    // would fire into it while it is being built, and the task's first step would throw its
    // cancellation out of spawn. launched() delivers it instead.
    if (!launched_) return;
    auto ex = *executor_;
    lock.unlock();
    emit_abort(std::move(ex));
}

void TaskStateBase::launched() {
    std::unique_lock lock(mutex_);
    launched_ = true;
    if (!abort_requested_ || done_ || !executor_) return;
    auto ex = *executor_;
    lock.unlock();
    emit_abort(std::move(ex));
}

void TaskStateBase::emit_abort(TaskExecutor executor) {
    asio::post(executor, [self = shared_from_this()] {
        bool done;
        {
            std::lock_guard l(self->mutex_);
            done = self->done_;
        }
        if (!done) self->signal_.emit(asio::cancellation_type::terminal);
    });
}

bool TaskStateBase::finished() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void TaskStateBase::wait() const {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return done_; });
}

bool TaskStateBase::wait_for(Duration limit) const {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, limit, [&] { return done_; });
}

Async<void> TaskStateBase::async_wait() {
    return wait_until(shared_from_this(), mutex_, joiners_, [this] { return done_; });
}

void TaskStateBase::finish_locked(std::unique_lock<std::mutex>& lock) {
    // Callbacks run before the task counts as finished, so that whoever joins it finds their
    // effects (a result posted to a foreground, say) already in place.
    while (!on_done_.empty()) {
        auto callbacks = std::move(on_done_);
        on_done_.clear();
        lock.unlock();
        for (auto& cb : callbacks) cb();
        lock.lock();
    }
    done_ = true;
    // The strand belongs to the runtime: a handle that outlives the runtime must not keep it.
    executor_.reset();
    auto joiners = joiners_.take_all();
    done_cv_.notify_all();
    lock.unlock();
    for (auto& j : joiners) j.complete(std::error_code{});
}

}  // namespace detail

// ---- CancellationToken

struct CancellationToken::State {
    std::mutex mutex;
    bool cancelled = false;
    detail::WaiterList<std::error_code> waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    auto waiters = state_->waiters.take_all();
    lock.unlock();
    for (auto& w : waiters) w.complete(std::error_code{});
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

Async<void> CancellationToken::cancelled() const {
    State* s = state_.get();
    return detail::wait_until(state_, s->mutex, s->waiters, [s] { return s->cancelled; });
}

// ---- timers

Async<void> sleep_for(Duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// ---- ManualForeground

void ManualForeground::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
}

std::size_t ManualForeground::drain() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
        ++ran;
    }
}

std::size_t ManualForeground::wait_and_drain(Duration limit) {
    {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return !queue_.empty(); });
    }
    return drain();
}

std::size_t ManualForeground::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// ---- Runtime

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(io_)), blocking_work_(asio::make_work_guard(blocking_)) {
    std::size_t n = options.workers;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    std::string name = options.thread_name.substr(0, 15);  // the kernel keeps 15 characters
    // A thread that cannot be started (the system's limit reached) ends the start: the threads
    // already running are stopped and joined before the error goes on, so that the caller can
    // report it rather than the program ending on a joinable thread.
    try {
        blocking_threads_.reserve(options.blocking_threads);
        for (std::size_t i = 0; i < options.blocking_threads; ++i) {
            blocking_threads_.emplace_back([this] { blocking_.run(); });
        }
        workers_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            workers_.emplace_back([this, name] {
                pthread_setname_np(pthread_self(), name.c_str());
                t_runtime = this;
                io_.run();
                t_runtime = nullptr;
            });
        }
    } catch (...) {
        stop_threads();
        throw;
    }
}

void Runtime::stop_threads() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    blocking_work_.reset();
    for (auto& t : blocking_threads_) t.join();
    blocking_threads_.clear();
}

Runtime::~Runtime() {
    std::vector<std::shared_ptr<detail::TaskStateBase>> live;
    {
        std::lock_guard lock(tasks_mutex_);
        for (auto& w : tasks_) {
            if (auto s = w.lock()) live.push_back(std::move(s));
        }
        tasks_.clear();
    }
    for (auto& s : live) s->abort();
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (auto& s : live) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero() || !s->wait_for(left)) break;
    }
    stop_threads();
    // Tasks that did not unwind in time end here, with those spawned during the grace; their
    // frames go with the context.
    {
        std::lock_guard lock(tasks_mutex_);
        for (auto& w : tasks_) {
            if (auto s = w.lock()) live.push_back(std::move(s));
        }
        tasks_.clear();
    }
    for (auto& s : live) {
        {
            std::lock_guard lock(s->mutex_);
            if (s->done_) continue;
        }
        // No thread of the runtime runs any more, so nothing else is on the task's strand and its
        // signal may be emitted here: a wait of the task takes itself out of its list at once,
        // where a thread outside the runtime (a device's reader) could otherwise wake it later,
        // and queues its completion on the stopped context, whose release releases the frame.
        s->signal_.emit(asio::cancellation_type::terminal);
        s->end_abandoned();
    }
    // Every wait still in a list has now taken itself out. A completion that a thread outside the
    // runtime took out before that (a device's reader completing a transfer) is being posted to
    // its strand by that thread, which then lets go of the strand: the context and its strands
    // stay until it has. What it posts lands on the stopped context and goes with it.
    asio::use_service<detail::CompletionTracker>(io_).taken->wait_idle();
}

TaskExecutor Runtime::make_executor() {
    auto context = std::make_shared<log::SpanContext>();
    context->current = log::current_span();
    return TaskExecutor(asio::make_strand(io_.get_executor()), std::move(context));
}

void Runtime::track(std::shared_ptr<detail::TaskStateBase> state) {
    std::lock_guard lock(tasks_mutex_);
    // Forget tasks that have ended, so the list stays about as long as the live tasks.
    if (tasks_.size() >= prune_at_) {
        tasks_.remove_if([](const auto& w) {
            auto s = w.lock();
            return !s || s->finished();
        });
        prune_at_ = std::max<std::size_t>(64, tasks_.size() * 2);
    }
    tasks_.push_back(std::move(state));
}

}  // namespace korvane::rt
