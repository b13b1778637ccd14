#pragma once
// The asynchronous runtime shared by the device link, the release catalogue and the pages:
// an asio context run by worker threads named "korvane-io", a blocking pool, tasks (C++20
// coroutines) with handles that abort and join, cancellation tokens, channels, first-of waits,
// timers and time limits, and the executor through which results reach a foreground thread.
//
// Every task runs on its own strand, so a task never runs on two threads at once, and carries
// the span that was current where it was spawned.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "korvane/core/foreground.hpp"
#include "korvane/core/log.hpp"
#include "korvane/core/task_end.hpp"

namespace korvane::rt {

template <typename T = void>
using Async = asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;

// ---------------------------------------------------------------------------------------------
// Executor of a task: the task's strand, with the task's span context made current around every
// handler it runs.

template <typename Inner>
class BasicTaskExecutor {
  public:
    BasicTaskExecutor(Inner inner, std::shared_ptr<log::SpanContext> context)
        : inner_(std::move(inner)), context_(std::move(context)) {}

    template <typename F>
    void execute(F&& f) const {
        asio::execution::execute(inner_, [context = context_, f = std::forward<F>(f)]() mutable {
            log::ContextScope scope(context.get());
            std::move(f)();
        });
    }

    template <typename Property>
    requires asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
        const Property& p) const {
        return asio::query(inner_, p);
    }

    template <typename Property>
    requires asio::can_require<const Inner&, const Property&>::value auto require(
        const Property& p) const {
        using Next = std::decay_t<decltype(asio::require(inner_, p))>;
        return BasicTaskExecutor<Next>(asio::require(inner_, p), context_);
    }

    template <typename Property>
    requires asio::can_prefer<const Inner&, const Property&>::value auto prefer(
        const Property& p) const {
        using Next = std::decay_t<decltype(asio::prefer(inner_, p))>;
        return BasicTaskExecutor<Next>(asio::prefer(inner_, p), context_);
    }

    friend bool operator==(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
        return !(a == b);
    }

    const Inner& inner() const { return inner_; }
    const std::shared_ptr<log::SpanContext>& context() const { return context_; }

  private:
    template <typename>
    friend class BasicTaskExecutor;
    Inner inner_;
    std::shared_ptr<log::SpanContext> context_;
};

using TaskExecutor = BasicTaskExecutor<asio::strand<asio::io_context::executor_type>>;

// Called on the task's thread with the exception that escaped a task (never for an abort), before
// the task ends as Panicked. The program installs its panic report here; null by default.
// Returns the hook installed before, so that a new hook can hand on to it.
using PanicHook = void (*)(std::exception_ptr error);
PanicHook set_panic_hook(PanicHook hook);

namespace detail {

// The completions of an execution context's waits that a thread has taken out of their wait
// lists and not yet delivered. Such a thread may be outside the runtime (a device's reader, the
// HTTP engine): it holds the waiting handler, posts it to the handler's strand, then lets go of
// its executor and work. Until it has, the context and its strands must stay, so the runtime's
// release waits for the count to drop to zero before the context goes.
class TakenCompletions {
  public:
    void enter() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) idle_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        idle_.wait(lock, [&] { return count_ == 0; });
        --waiting_;
    }
    // Whether a release is waiting for the count to drop.
    bool awaited() const {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
    std::size_t waiting_ = 0;
};

// Holds an execution context's TakenCompletions; each completion shares it, so that the last
// thread to leave never touches freed state.
class CompletionTracker final : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;
    explicit CompletionTracker(asio::execution_context& context)
        : asio::execution_context::service(context), taken(std::make_shared<TakenCompletions>()) {}
    const std::shared_ptr<TakenCompletions> taken;

  private:
    void shutdown() override {}
};

template <typename Executor>
std::shared_ptr<TakenCompletions> taken_completions(const Executor& ex) {
    return asio::use_service<CompletionTracker>(asio::query(ex, asio::execution::context)).taken;
}

// Type-erased completion of an asynchronous wait, delivered through the waiting handler's own
// executor so that it resumes on its strand. Made where the wait starts, on a thread of the
// handler's context. Once a wait list hands it out (`taken`), its context knows of it until it
// has been posted and released: the thread that took it may be one the runtime does not own.
template <typename... Args>
class Completion {
  public:
    Completion() = default;
    template <typename Handler>
    explicit Completion(Handler&& handler)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    explicit operator bool() const { return impl_ != nullptr; }

    // Called by the wait list, under its owner's mutex, as it hands the completion out. A
    // cancellation that takes that mutex later finds nothing to end, so from here on the
    // context's release waits for this completion instead.
    void taken() {
        if (impl_ && !impl_->entered) {
            impl_->taken->enter();
            impl_->entered = true;
        }
    }

    void complete(Args... args) {
        auto impl = std::move(impl_);
        if (impl) impl->post(std::move(args)...);
    }

  private:
    // The base leaves the count once the handler and the work, and with them every reference to
    // the strand, are gone: a base is destroyed after the members of what derives from it.
    struct Base {
        explicit Base(std::shared_ptr<TakenCompletions> t) : taken(std::move(t)) {}
        Base(const Base&) = delete;
        Base& operator=(const Base&) = delete;
        virtual ~Base() {
            if (entered) taken->leave();
        }
        virtual void post(Args... args) = 0;
        std::shared_ptr<TakenCompletions> taken;
        bool entered = false;
    };
    template <typename Handler>
    struct Impl final : Base {
        explicit Impl(Handler h)
            : Base(taken_completions(asio::get_associated_executor(h))),
              handler(std::move(h)),
              work(asio::prefer(asio::get_associated_executor(handler),
                                asio::execution::outstanding_work.tracked)) {}
        void post(Args... args) override {
            auto ex = asio::get_associated_executor(handler);
            asio::defer(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
                std::move(h)(std::move(a)...);
            });
        }
        Handler handler;
        std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                           asio::execution::outstanding_work.tracked))>
            work;
    };
    std::unique_ptr<Base> impl_;
};

// A list of waiters guarded by the owner's mutex. Each waiter has an id so that a cancellation
// arriving late (after the waiter was completed) finds nothing and does nothing.
template <typename... Args>
class WaiterList {
  public:
    std::uint64_t add(Completion<Args...> completion) {
        std::uint64_t id = ++last_id_;
        waiters_.emplace_back(id, std::move(completion));
        return id;
    }
    // Removes the waiter with this id; empty when it was already taken.
    Completion<Args...> take(std::uint64_t id) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->first == id) {
                auto c = std::move(it->second);
                waiters_.erase(it);
                c.taken();
                return c;
            }
        }
        return {};
    }
    Completion<Args...> take_front() {
        if (waiters_.empty()) return {};
        auto c = std::move(waiters_.front().second);
        waiters_.pop_front();
        c.taken();
        return c;
    }
    std::vector<Completion<Args...>> take_all() {
        std::vector<Completion<Args...>> all;
        for (auto& w : waiters_) {
            w.second.taken();
            all.push_back(std::move(w.second));
        }
        waiters_.clear();
        return all;
    }
    bool empty() const { return waiters_.empty(); }

  private:
    std::uint64_t last_id_ = 0;
    std::deque<std::pair<std::uint64_t, Completion<Args...>>> waiters_;
};

// Waits until `ready()` holds, tested with `mutex` held now and again whenever `waiters` is woken
// (take_all, then complete each with success). `mutex` and `waiters` belong to `owner`. An abort
// of the waiting task removes the waiter and ends the wait with operation_aborted. A plain
// function, not a coroutine, so that callers may co_await it directly.
template <typename Ready>
auto wait_until(std::shared_ptr<void> owner, std::mutex& mutex,
                WaiterList<std::error_code>& waiters, Ready ready) {
    auto initiate = [owner = std::move(owner), &mutex, &waiters, ready](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        Completion<std::error_code> completion(std::move(handler));
        std::unique_lock lock(mutex);
        if (ready()) {
            lock.unlock();
            completion.complete(std::error_code{});
            return;
        }
        std::uint64_t id = waiters.add(std::move(completion));
        lock.unlock();
        if (slot.is_connected()) {
            // The owner is held weakly: a wait never keeps shared state alive by itself.
            slot.assign(
                [weak = std::weak_ptr<void>(owner), &mutex, &waiters, id](asio::cancellation_type) {
                    auto alive = weak.lock();
                    if (!alive) return;
                    std::unique_lock l(mutex);
                    auto c = waiters.take(id);
                    l.unlock();
                    c.complete(asio::error::operation_aborted);
                });
        }
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Cancellation token: all copies share one state; cancelling any copy cancels all.

class CancellationToken {
  public:
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;

    // Completes once the token is cancelled (at once when it already is).
    Async<void> cancelled() const;

    bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Channels. Senders may be copied; the receiver is unique. A channel closes for the receiver
// when every sender is gone; a send fails once the receiver is gone or the channel was closed.

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;  // SIZE_MAX for unbounded
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;  // closed by the receiver, or all senders gone
    WaiterList<std::error_code> receivers;
    WaiterList<std::error_code> senders_waiting;

    void wake_receiver(std::unique_lock<std::mutex>& lock) {
        if (receivers.empty()) return;
        auto waiters = receivers.take_all();
        lock.unlock();
        for (auto& w : waiters) w.complete(std::error_code{});
        lock.lock();
    }
    // Every waiting sender retries: a woken sender may have been aborted meanwhile, and the
    // queue is small, so waking all is both simpler and never loses a wake-up.
    void wake_senders(std::unique_lock<std::mutex>& lock) {
        if (senders_waiting.empty()) return;
        auto waiters = senders_waiting.take_all();
        lock.unlock();
        for (auto& w : waiters) w.complete(std::error_code{});
        lock.lock();
    }
};

template <typename T>
auto wait_for_item(std::shared_ptr<ChannelState<T>> state) {
    auto* s = state.get();
    return wait_until(std::move(state), s->mutex, s->receivers,
                      [s] { return !s->items.empty() || s->closed || s->senders == 0; });
}

template <typename T>
auto wait_for_room(std::shared_ptr<ChannelState<T>> state) {
    auto* s = state.get();
    return wait_until(std::move(state), s->mutex, s->senders_waiting, [s] {
        return s->items.size() < s->capacity || s->closed || !s->receiver_alive;
    });
}

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Queues the value unless the channel is full, closed or its receiver is gone. Never waits.
    // On failure the value is handed back.
    std::expected<void, T> try_send(T value) {
        if (!state_) return std::unexpected(std::move(value));
        std::unique_lock lock(state_->mutex);
        if (state_->closed || !state_->receiver_alive || state_->items.size() >= state_->capacity) {
            return std::unexpected(std::move(value));
        }
        state_->items.push_back(std::move(value));
        state_->wake_receiver(lock);
        return {};
    }

    // Unbounded channels: the same as try_send, reporting only whether the value was queued.
    bool send_now(T value) { return try_send(std::move(value)).has_value(); }

    // Waits for room, then queues. False when the receiver is gone or the channel closed (the
    // value is then dropped).
    Async<bool> send(T value) {
        auto state = state_;
        if (!state) co_return false;
        for (;;) {
            {
                std::unique_lock lock(state->mutex);
                if (state->closed || !state->receiver_alive) co_return false;
                if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(value));
                    state->wake_receiver(lock);
                    co_return true;
                }
            }
            co_await detail::wait_for_room(state);
        }
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed || !state_->receiver_alive;
    }

    // Releases this sender early.
    void reset() {
        release();
        state_.reset();
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) state_->wake_receiver(lock);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    // The next value; none once the channel is closed and drained.
    Async<std::optional<T>> recv() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        for (;;) {
            {
                std::unique_lock lock(state->mutex);
                if (!state->items.empty()) {
                    T value = std::move(state->items.front());
                    state->items.pop_front();
                    state->wake_senders(lock);
                    co_return value;
                }
                if (state->closed || state->senders == 0) co_return std::nullopt;
            }
            co_await detail::wait_for_item(state);
        }
    }

    enum class TryError { Empty, Closed };
    std::expected<T, TryError> try_recv() {
        if (!state_) return std::unexpected(TryError::Closed);
        std::unique_lock lock(state_->mutex);
        if (!state_->items.empty()) {
            T value = std::move(state_->items.front());
            state_->items.pop_front();
            state_->wake_senders(lock);
            return value;
        }
        if (state_->closed || state_->senders == 0) return std::unexpected(TryError::Closed);
        return std::unexpected(TryError::Empty);
    }

    // Stops further sends; values already queued can still be received.
    void close() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        state_->wake_senders(lock);
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::unique_lock lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->wake_senders(lock);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    return make_channel<T>(capacity);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return make_channel<T>(SIZE_MAX);
}

// One-shot: one value from one sender to one receiver.
template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
  public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;

    // False (and the value is dropped) when the receiver is gone or a value was already sent.
    bool send(T value) {
        auto sender = std::move(sender_);
        return sender.send_now(std::move(value));
    }
    bool is_closed() const { return sender_.is_closed(); }
    explicit operator bool() const { return static_cast<bool>(sender_); }

  private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(Sender<T> s) : sender_(std::move(s)) {}
    Sender<T> sender_;
};

template <typename T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    // The value, or none when the sender went away without sending.
    Async<std::optional<T>> recv() { co_return co_await receiver_.recv(); }
    std::expected<T, typename Receiver<T>::TryError> try_recv() { return receiver_.try_recv(); }

  private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(Receiver<T> r) : receiver_(std::move(r)) {}
    Receiver<T> receiver_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto [s, r] = make_channel<T>(1);
    return {OneshotSender<T>(std::move(s)), OneshotReceiver<T>(std::move(r))};
}

// ---------------------------------------------------------------------------------------------
// Timers, time limits, first-of waits.

Async<void> sleep_for(Duration duration);

struct Elapsed {
    bool operator==(const Elapsed&) const = default;
};

enum class Order { Random, InOrder };

namespace detail {
bool coin_flip();

template <typename T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
Async<Slot<T>> as_slot(Async<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(op);
    }
}

template <typename A, typename B>
Async<std::variant<Slot<A>, Slot<B>>> race(Async<Slot<A>> a, Async<Slot<B>> b) {
    auto ex = co_await asio::this_coro::executor;
    // Named steps: a co_await expression here never builds aggregate temporaries.
    auto op_a = asio::co_spawn(ex, std::move(a), asio::experimental::deferred);
    auto op_b = asio::co_spawn(ex, std::move(b), asio::experimental::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(op_a), std::move(op_b));
    auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, ea, ra, eb, rb] = co_await std::move(wait);
    if (order[0] == 0) {
        if (ea) std::rethrow_exception(ea);
        co_return std::variant<Slot<A>, Slot<B>>(std::in_place_index<0>, std::move(ra));
    }
    if (eb) std::rethrow_exception(eb);
    co_return std::variant<Slot<A>, Slot<B>>(std::in_place_index<1>, std::move(rb));
}
}  // namespace detail

// Runs both operations and ends with the first to complete; the other is cancelled and its
// result, if it had one, is dropped. With Order::Random the two are started in random order on
// every call, so that when both are ready at once neither is favoured. A void operation yields
// std::monostate.
template <typename A, typename B>
Async<std::variant<detail::Slot<A>, detail::Slot<B>>> first_of(Async<A> a, Async<B> b,
                                                               Order order = Order::Random) {
    using Result = std::variant<detail::Slot<A>, detail::Slot<B>>;
    if (order == Order::InOrder || detail::coin_flip()) {
        auto race =
            detail::race<A, B>(detail::as_slot(std::move(a)), detail::as_slot(std::move(b)));
        co_return co_await std::move(race);
    }
    auto race = detail::race<B, A>(detail::as_slot(std::move(b)), detail::as_slot(std::move(a)));
    auto swapped = co_await std::move(race);
    if (swapped.index() == 0)
        co_return Result(std::in_place_index<1>, std::get<0>(std::move(swapped)));
    co_return Result(std::in_place_index<0>, std::get<1>(std::move(swapped)));
}

// The operation's result, or Elapsed when it did not complete within the limit (it is then
// cancelled).
template <typename T>
Async<std::expected<detail::Slot<T>, Elapsed>> with_timeout(Duration limit, Async<T> op) {
    auto race = first_of(std::move(op), sleep_for(limit), Order::InOrder);
    auto r = co_await std::move(race);
    if (r.index() == 1) co_return std::unexpected(Elapsed{});
    co_return std::get<0>(std::move(r));
}

// ---------------------------------------------------------------------------------------------
// Tasks.

class Runtime;

namespace detail {

class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
  public:
    virtual ~TaskStateBase() = default;
    void abort();
    bool finished() const;
    void wait() const;
    bool wait_for(Duration limit) const;
    Async<void> async_wait();

  protected:
    friend class korvane::rt::Runtime;
    void finish_locked(std::unique_lock<std::mutex>& lock);
    // Ends a task whose frame the runtime is about to release without running it to its end.
    virtual void end_abandoned() = 0;
    // Called by spawn once the task's cancellation is in place: an abort asked for before then
    // is delivered now.
    void launched();
    // Emits the abort on the task's strand (the signal belongs to it).
    void emit_abort(TaskExecutor executor);

    mutable std::mutex mutex_;
    mutable std::condition_variable done_cv_;
    bool done_ = false;
    bool abort_requested_ = false;
    // While spawn sets the task up, its cancellation slot is being filled on the spawning thread,
    // so an abort from elsewhere (the runtime's release aborts every task it tracks) waits.
    bool launched_ = false;
    WaiterList<std::error_code> joiners_;
    asio::cancellation_signal signal_;
    std::optional<TaskExecutor> executor_;
    std::vector<std::function<void()>> on_done_;
};

template <typename T>
class TaskState final : public TaskStateBase {
  public:
    void set(TaskResult<T> result) {
        std::unique_lock lock(mutex_);
        result_.emplace(std::move(result));
        finish_locked(lock);
    }
    // The result goes to its one consumer (join, join_for, async_join or on_finish), moved, so
    // that a large result (a downloaded image) is never copied. A second consumer would find it
    // moved out: a programming error, asserted in debug builds.
    TaskResult<T> take() {
        std::lock_guard lock(mutex_);
        assert(!taken_ && "a task's result has one consumer");
        taken_ = true;
        return std::move(*result_);
    }
    void on_done(std::function<void()> fn) {
        std::unique_lock lock(mutex_);
        if (done_) {
            lock.unlock();
            fn();
            return;
        }
        on_done_.push_back(std::move(fn));
    }

  private:
    void end_abandoned() override {
        std::unique_lock lock(mutex_);
        if (done_) return;
        result_.emplace(std::unexpected(TaskEnd{TaskEnd::Kind::Aborted, {}}));
        finish_locked(lock);
    }
    std::optional<TaskResult<T>> result_;
    bool taken_ = false;
};

TaskEnd end_from_exception(std::exception_ptr e);

}  // namespace detail

// Marks the calling thread as a foreground thread (the GUI thread marks itself at start): a
// thread that must never block on a task.
void mark_foreground_thread();
// Whether the calling thread may block on a task: it is neither a runtime worker nor a
// foreground thread.
bool may_block_on_tasks();

// The handle of a spawned task. Releasing the handle detaches the task (it keeps running);
// `abort` asks it to stop at its next suspension point. Its result is handed to one consumer:
// use one of join, join_for, async_join and on_finish, once (a second consumer asserts in debug
// builds). join and join_for block the calling thread: never call them on a runtime worker (it
// would hold a worker the task may need) or on a foreground thread such as the GUI thread (which
// never waits); both assert in debug builds. A task or a page awaits a result instead, with
// async_join or on_finish.
template <typename T>
class Task {
  public:
    Task() = default;

    void abort() const {
        if (state_) state_->abort();
    }
    bool is_finished() const { return state_ && state_->finished(); }

    // Blocks the calling thread until the task has ended.
    TaskResult<T> join() {
        assert(may_block_on_tasks() && "join() on a runtime worker or a foreground thread");
        state_->wait();
        return state_->take();
    }
    // Waits at most `limit`; none when the task is still running (the result is then not taken).
    std::optional<TaskResult<T>> join_for(Duration limit) {
        assert(may_block_on_tasks() && "join_for() on a runtime worker or a foreground thread");
        if (!state_->wait_for(limit)) return std::nullopt;
        return state_->take();
    }
    // Awaits the task's end from another task.
    Async<TaskResult<T>> async_join() {
        auto state = state_;
        co_await state->async_wait();
        co_return state->take();
    }
    // Calls `fn` with the result once the task has ended, on whatever thread ended it (or at
    // once when it already has). Use `Foreground::post` inside to reach a foreground thread.
    void on_finish(std::function<void(TaskResult<T>)> fn) {
        auto state = state_;
        state->on_done([state, fn = std::move(fn)] { fn(state->take()); });
    }

    explicit operator bool() const { return state_ != nullptr; }

  private:
    friend class Runtime;
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState<T>> state_;
};

// ---------------------------------------------------------------------------------------------
// A foreground that tests drain by hand.
class ManualForeground final : public Foreground {
  public:
    void post(std::function<void()> fn) override;
    // Runs every queued function (and those they queue) and returns how many ran.
    std::size_t drain();
    // Waits up to `limit` until something is queued, then drains. Returns how many ran.
    std::size_t wait_and_drain(Duration limit);
    std::size_t pending() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// ---------------------------------------------------------------------------------------------

struct RuntimeOptions {
    std::size_t workers = 0;           // 0: one per core
    std::size_t blocking_threads = 8;  // threads of the blocking pool
    std::string thread_name = "korvane-io";
};

// The runtime. Releasing it aborts every task still running, stops the workers and releases the
// tasks' frames; a wait's completion that a thread outside the runtime has already taken from its
// list is waited for, so such a thread completes what it takes at once and never hands it to the
// runtime's own queue. A handle to it may be copied freely; it must not outlive the runtime.
class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t worker_count() const { return workers_.size(); }
    asio::io_context& context() { return io_; }

    // A fresh strand executor carrying the current span.
    TaskExecutor make_executor();

    template <typename T>
    Task<T> spawn(Async<T> body) {
        auto state = std::make_shared<detail::TaskState<T>>();
        TaskExecutor ex = make_executor();
        state->executor_ = ex;
        track(state);
        asio::co_spawn(ex, std::move(body),
                       asio::bind_cancellation_slot(
                           state->signal_.slot(), [state](std::exception_ptr e, auto... value) {
                               if (e) {
                                   state->set(std::unexpected(detail::end_from_exception(e)));
                               } else if constexpr (sizeof...(value) == 0) {
                                   state->set(TaskResult<T>{});
                               } else {
                                   state->set(TaskResult<T>(std::move(value)...));
                               }
                           }));
        state->launched();
        return Task<T>(std::move(state));
    }

    // Runs `fn` on the blocking pool and completes with its result (an exception it throws is
    // rethrown in the awaiting task). The wait cannot be cancelled: `fn` may use the awaiting
    // task's locals, so the task stays suspended until `fn` has returned; an abort takes
    // effect right after.
    template <typename F>
    auto run_blocking(F fn) -> Async<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        using Outcome = std::variant<detail::Slot<R>, std::exception_ptr>;
        Outcome outcome =
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
                [this, &fn](auto handler) {
                    detail::Completion<Outcome> done(std::move(handler));
                    asio::post(blocking_, [&fn, done = std::move(done)]() mutable {
                        Outcome o{std::in_place_index<1>, nullptr};
                        try {
                            if constexpr (std::is_void_v<R>) {
                                fn();
                                o.template emplace<0>();
                            } else {
                                o.template emplace<0>(fn());
                            }
                        } catch (...) {
                            o.template emplace<1>(std::current_exception());
                        }
                        done.complete(std::move(o));
                    });
                },
                asio::use_awaitable);
        if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
        if constexpr (!std::is_void_v<R>) co_return std::get<0>(std::move(outcome));
    }

    // Runs `fn` on the blocking pool as a task of its own that nothing aborts: once started,
    // the pool finishes it, even while the runtime is being released. It starts no coroutine, so
    // it may be called from a destructor, during the unwinding of an aborted task.
    template <typename F>
    Task<void> spawn_blocking(F fn) {
        auto state = std::make_shared<detail::TaskState<void>>();
        asio::post(blocking_, [state, fn = std::move(fn)]() mutable {
            try {
                fn();
                state->set(TaskResult<void>{});
            } catch (...) {
                state->set(std::unexpected(detail::end_from_exception(std::current_exception())));
            }
        });
        return Task<void>(std::move(state));
    }

    // Runs an operation on the runtime and blocks until it ends (tests and start-up only).
    template <typename T>
    TaskResult<T> block_on(Async<T> body) {
        return spawn(std::move(body)).join();
    }

  private:
    void track(std::shared_ptr<detail::TaskStateBase> state);
    // Stops the workers and lets the blocking pool finish what it was given, then joins both.
    void stop_threads();

    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    asio::io_context io_;
    std::optional<WorkGuard> work_;
    asio::io_context blocking_;
    std::optional<WorkGuard> blocking_work_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> blocking_threads_;
    std::mutex tasks_mutex_;
    std::list<std::weak_ptr<detail::TaskStateBase>> tasks_;
    std::size_t prune_at_ = 64;
};

// The runtime that runs the calling task (null outside of one). Set on every worker thread.
Runtime* current_runtime();

}  // namespace korvane::rt
