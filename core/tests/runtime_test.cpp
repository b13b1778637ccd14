#include "korvane/core/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <set>

using namespace std::chrono_literals;
using korvane::rt::Async;
using korvane::rt::Runtime;
using korvane::rt::RuntimeOptions;
using korvane::rt::TaskEnd;

namespace rt = korvane::rt;

namespace {

// Hang guard for waits that must end; never a timing assertion.
constexpr auto kGuard = 10s;

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

TEST(Runtime, WorkersAreNamedAndCountedByOption) {
    Runtime rt(RuntimeOptions{.workers = 3});
    EXPECT_EQ(rt.worker_count(), 3u);
    auto r = rt.block_on([]() -> Async<std::string> { co_return thread_name(); }());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "korvane-io");

    Runtime defaults;
    EXPECT_EQ(defaults.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, AbortEndsATaskBlockedOnAChannelAndJoinWaitsForIt) {
    Runtime rt(RuntimeOptions{.workers = 2});
    auto [tx, rx] = rt::unbounded_channel<int>();
    std::atomic<bool> unwound{false};
    struct Flag {
        std::atomic<bool>* f;
        ~Flag() { f->store(true); }
    };
    auto task = rt.spawn([](rt::Receiver<int> input, std::atomic<bool>* flag_target) -> Async<int> {
        Flag flag{flag_target};
        auto v = co_await input.recv();
        co_return v.value_or(-1);
    }(std::move(rx), &unwound));

    EXPECT_FALSE(task.join_for(50ms).has_value()) << "the task must be waiting";
    task.abort();
    auto result = task.join_for(kGuard);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), (TaskEnd{TaskEnd::Kind::Aborted, {}}));
    EXPECT_TRUE(unwound.load()) << "the task's frame unwinds before join returns";
    EXPECT_FALSE(tx.send_now(1)) << "the receiver went with the task";
}

TEST(Runtime, AbortBeforeTheFirstSuspensionAndAfterTheEndAreHarmless) {
    Runtime rt(RuntimeOptions{.workers = 1});
    auto done = rt.spawn([]() -> Async<int> { co_return 7; }());
    ASSERT_EQ(done.join(), 7);
    done.abort();

    auto slow = rt.spawn([]() -> Async<void> { co_await rt::sleep_for(1h); }());
    slow.abort();
    slow.abort();
    auto r = slow.join_for(kGuard);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(!r->has_value() && r->error().aborted());
}

std::atomic<int> g_panics{0};

TEST(Runtime, AnExceptionEndsTheTaskAsPanickedAndReachesThePanicHook) {
    EXPECT_EQ(rt::set_panic_hook([](std::exception_ptr) { ++g_panics; }), nullptr);
    Runtime rt(RuntimeOptions{.workers = 1});
    auto r = rt.block_on([]() -> Async<int> {
        throw std::runtime_error("boom");
        co_return 1;
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (TaskEnd{TaskEnd::Kind::Panicked, "boom"}));
    EXPECT_EQ(g_panics.load(), 1);

    auto aborted = rt.spawn([]() -> Async<void> { co_await rt::sleep_for(1h); }());
    aborted.abort();
    aborted.join();
    EXPECT_EQ(g_panics.load(), 1) << "an abort is not a panic";
    EXPECT_NE(rt::set_panic_hook(nullptr), nullptr) << "the hook installed before is handed back";
}

TEST(Runtime, AsyncJoinAndOnFinish) {
    Runtime rt(RuntimeOptions{.workers = 2});
    auto slow_value = []() -> Async<int> {
        co_await rt::sleep_for(10ms);
        co_return 41;
    };
    auto inner = rt.spawn(slow_value());
    auto outer = rt.block_on([](rt::Task<int> t) -> Async<int> {
        auto r = co_await t.async_join();
        co_return r.value_or(0) + 1;
    }(inner));
    EXPECT_EQ(outer, 42);

    std::promise<int> seen;
    auto watched = rt.spawn(slow_value());
    watched.on_finish([&](rt::TaskResult<int> r) { seen.set_value(r.value_or(0)); });
    EXPECT_EQ(seen.get_future().get(), 41);

    // A move-only result reaches its consumer whole.
    auto owned =
        rt.block_on([]() -> Async<std::unique_ptr<int>> { co_return std::make_unique<int>(5); }());
    ASSERT_TRUE(owned.has_value() && *owned);
    EXPECT_EQ(**owned, 5);
}

TEST(CancellationToken, OneCancellationIsSeenByEveryCopy) {
    Runtime rt(RuntimeOptions{.workers = 2});
    rt::CancellationToken token;
    std::vector<rt::Task<bool>> waiters;
    for (int i = 0; i < 5; ++i) {
        rt::CancellationToken copy = token;
        waiters.push_back(rt.spawn([](rt::CancellationToken t) -> Async<bool> {
            co_await t.cancelled();
            co_return t.is_cancelled();
        }(copy)));
    }
    rt::CancellationToken other;
    for (auto& w : waiters) EXPECT_FALSE(w.join_for(20ms).has_value());
    rt::CancellationToken(token).cancel();
    for (auto& w : waiters) {
        auto r = w.join_for(kGuard);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, true);
    }
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(other.is_cancelled()) << "a separate token is not touched";
    // Waiting on a token that is already cancelled returns at once.
    EXPECT_TRUE(rt.block_on(token.cancelled()).has_value());
}

TEST(Channel, BoundedChannelPushesBackAndCloses) {
    Runtime rt(RuntimeOptions{.workers = 2});
    auto [tx, rx] = rt::bounded_channel<int>(2);
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(tx.try_send(2).has_value());
    auto full = tx.try_send(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), 3) << "a refused value is handed back";

    // A sender that finds the channel full waits until the receiver makes room.
    auto sender =
        rt.spawn([](rt::Sender<int> out) -> Async<bool> { co_return co_await out.send(3); }(tx));
    EXPECT_FALSE(sender.join_for(50ms).has_value()) << "the send must wait for room";
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(sender.join_for(kGuard), std::optional<rt::TaskResult<bool>>(true));
    EXPECT_EQ(rx.size(), 2u);

    // Closing by the receiver: senders fail, queued values are still delivered, then none.
    rx.close();
    EXPECT_FALSE(tx.try_send(9).has_value());
    EXPECT_FALSE(rt.block_on(tx.send(9)).value());
    auto drained = rt.block_on([](rt::Receiver<int>& input) -> Async<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await input.recv()) got.push_back(*v);
        co_return got;
    }(rx));
    EXPECT_EQ(drained.value(), (std::vector<int>{2, 3}));
}

TEST(Channel, ReceiverSeesTheEndWhenEverySenderIsGoneAndSendersSeeAGoneReceiver) {
    Runtime rt(RuntimeOptions{.workers = 2});
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    auto tx2 = tx;
    auto reader = rt.spawn([](rt::Receiver<std::string> input) -> Async<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto v = co_await input.recv()) got.push_back(std::move(*v));
        co_return got;
    }(std::move(rx)));
    EXPECT_TRUE(tx.send_now("a"));
    EXPECT_TRUE(tx2.send_now("b"));
    tx.reset();
    EXPECT_FALSE(reader.join_for(50ms).has_value()) << "one sender is still alive";
    tx2.reset();
    auto got = reader.join_for(kGuard);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value(), (std::vector<std::string>{"a", "b"}));

    auto [tx3, rx3] = rt::bounded_channel<int>(1);
    ASSERT_TRUE(tx3.try_send(1).has_value());
    auto blocked =
        rt.spawn([](rt::Sender<int> out) -> Async<bool> { co_return co_await out.send(2); }(tx3));
    EXPECT_FALSE(blocked.join_for(20ms).has_value());
    { auto gone = std::move(rx3); }
    EXPECT_EQ(blocked.join_for(kGuard), std::optional<rt::TaskResult<bool>>(false))
        << "a sender waiting for room learns that the receiver is gone";
}

TEST(Oneshot, SendFailsWhenTheReceiverIsGoneAndReceiveEndsWhenTheSenderIs) {
    Runtime rt(RuntimeOptions{.workers = 1});
    {
        auto [tx, rx] = rt::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(5));
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rt.block_on(rx.recv()).value(), std::nullopt);
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        EXPECT_TRUE(tx.send(5));
        EXPECT_FALSE(tx.send(6)) << "a one-shot carries one value";
        EXPECT_EQ(rt.block_on(rx.recv()).value(), 5);
    }
}

TEST(FirstOf, BothSidesReadyPicksEachSideOverManyTries) {
    Runtime rt(RuntimeOptions{.workers = 2});
    auto counts = rt.block_on([]() -> Async<std::array<int, 2>> {
        std::array<int, 2> seen{};
        for (int i = 0; i < 400; ++i) {
            rt::CancellationToken token;
            token.cancel();
            auto [tx, rx] = rt::unbounded_channel<int>();
            tx.send_now(i);
            auto r = co_await rt::first_of(token.cancelled(), rx.recv());
            ++seen[r.index()];
        }
        co_return seen;
    }());
    ASSERT_TRUE(counts.has_value());
    EXPECT_GT((*counts)[0], 40);
    EXPECT_GT((*counts)[1], 40);

    auto ordered = rt.block_on([]() -> Async<int> {
        int first = 0;
        for (int i = 0; i < 50; ++i) {
            rt::CancellationToken token;
            token.cancel();
            auto r =
                co_await rt::first_of(token.cancelled(), token.cancelled(), rt::Order::InOrder);
            first += r.index() == 0;
        }
        co_return first;
    }());
    EXPECT_EQ(ordered, 50) << "in-order waits favour the first operation";
}

TEST(FirstOf, TheLoserIsCancelledAndTimeoutsElapse) {
    Runtime rt(RuntimeOptions{.workers = 2});
    auto r = rt.block_on([]() -> Async<std::string> {
        auto [tx, rx] = rt::unbounded_channel<int>();
        auto timed = co_await rt::with_timeout(20ms, rx.recv());
        if (timed.has_value()) co_return "value";
        // The cancelled receive left nothing registered: a later value is received normally.
        tx.send_now(3);
        auto next = co_await rt::with_timeout(kGuard, rx.recv());
        co_return next&&* next == std::optional<int>(3) ? "elapsed" : "lost";
    }());
    EXPECT_EQ(r.value(), "elapsed");
}

TEST(Runtime, BlockingWorkDoesNotStallTheWorkers) {
    Runtime rt(RuntimeOptions{.workers = 1, .blocking_threads = 2});
    std::promise<void> release;
    auto released = release.get_future().share();
    auto blocker = rt.spawn([](Runtime& runtime, std::shared_future<void> f) -> Async<std::string> {
        auto job = [f] {
            f.wait();
            return thread_name();
        };
        co_return co_await runtime.run_blocking(job);
    }(rt, released));
    // With the only worker free, other tasks run while the blocking job waits.
    auto quick = rt.spawn([]() -> Async<int> {
        co_await rt::sleep_for(1ms);
        co_return 5;
    }());
    EXPECT_EQ(quick.join_for(kGuard), std::optional<rt::TaskResult<int>>(5));
    EXPECT_FALSE(blocker.is_finished());
    release.set_value();
    auto name = blocker.join_for(kGuard);
    ASSERT_TRUE(name.has_value() && name->has_value());
    EXPECT_NE(**name, "korvane-io") << "blocking work runs off the workers";

    auto thrown = rt.block_on([](Runtime& runtime) -> Async<int> {
        auto job = []() -> int { throw std::runtime_error("bad"); };
        co_return co_await runtime.run_blocking(job);
    }(rt));
    EXPECT_EQ(thrown.error().message, "bad");
}

TEST(Runtime, ReleasingTheRuntimeStopsItsTasks) {
    std::atomic<int> unwound{0};
    struct Flag {
        std::atomic<int>* n;
        ~Flag() { ++*n; }
    };
    rt::Task<void> forever;
    {
        Runtime rt(RuntimeOptions{.workers = 2});
        for (int i = 0; i < 10; ++i) {
            auto t = rt.spawn([](std::atomic<int>* n) -> Async<void> {
                Flag f{n};
                rt::CancellationToken never;
                co_await never.cancelled();
            }(&unwound));
            if (i == 0) forever = t;
        }
    }
    EXPECT_EQ(unwound.load(), 10);
    EXPECT_TRUE(forever.is_finished());
}

// The release gives its tasks a short grace to unwind. A task its abort cannot reach in that time
// (here the only worker is held by another task meanwhile) must still let go of what it waits
// on: a sender outside the runtime, such as a device's reader thread, later finds the receiver
// gone instead of waking a wait whose runtime no longer exists.
TEST(RuntimeRelease, ATaskTheAbortCannotReachInTimeStillLetsGoOfWhatItWaitsOn) {
    auto [sender, receiver] = rt::oneshot<int>();
    std::atomic<bool> waiting{false};
    std::atomic<bool> holding{false};
    {
        Runtime rt(RuntimeOptions{.workers = 1});
        rt.spawn([](rt::OneshotReceiver<int> r, std::atomic<bool>* w) -> Async<void> {
            *w = true;
            co_await r.recv();
        }(std::move(receiver), &waiting));
        while (!waiting) std::this_thread::yield();
        rt.spawn([](std::atomic<bool>* h) -> Async<void> {
            *h = true;
            std::this_thread::sleep_for(2500ms);  // longer than the release's grace
            co_return;
        }(&holding));
        while (!holding) std::this_thread::yield();
    }
    EXPECT_FALSE(sender.send(1)) << "the task's receiver outlived the runtime";
}

// A thread outside the runtime (a device's reader) takes a task's wait out of its list and is held
// there, before it completes it, while the runtime is released: the abort then finds nothing to
// end, and the task ends abandoned. The completion it holds posts to the task's strand and lets go
// of that strand and of its work afterwards, so the release must keep the context until it has:
// the thread is let go only once the release has returned or waits for it.
TEST(RuntimeRelease, WaitsForACompletionAThreadOutsideTookBeforeTheRelease) {
    struct Owner {
        std::mutex mutex;
        std::condition_variable asked_cv;
        bool asked = false;
        bool ready = false;
        rt::detail::WaiterList<std::error_code> waiters;
    };
    auto owner = std::make_shared<Owner>();
    auto runtime = std::make_unique<Runtime>(RuntimeOptions{.workers = 1});
    auto taken = rt::detail::taken_completions(runtime->context().get_executor());
    auto task = runtime->spawn([](std::shared_ptr<Owner> o) -> Async<void> {
        // Asked under the owner's mutex, in the same hold that then puts the wait in the list.
        auto ready = [p = o.get()] {
            p->asked = true;
            p->asked_cv.notify_all();
            return p->ready;
        };
        auto wait = rt::detail::wait_until(o, o->mutex, o->waiters, ready);
        co_await std::move(wait);
    }(owner));

    std::promise<void> held;
    std::promise<void> gate;
    std::thread outside([&, gate_open = gate.get_future()] {
        std::unique_lock lock(owner->mutex);
        owner->asked_cv.wait(lock, [&] { return owner->asked; });
        owner->ready = true;
        auto waiters = owner->waiters.take_all();
        lock.unlock();
        held.set_value();
        gate_open.wait();
        for (auto& w : waiters) w.complete(std::error_code{});
    });
    held.get_future().wait();

    std::atomic<bool> released{false};
    std::thread releasing([&] {
        runtime.reset();
        released = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!released && !taken->awaited() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(released || taken->awaited()) << "hang guard";
    EXPECT_FALSE(released) << "the release did not wait for the completion taken outside";
    gate.set_value();
    outside.join();
    releasing.join();

    auto ended = task.join();
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(ended.error().aborted()) << ended.error().text();
}

namespace {

// Lets the task's strand go; the task goes on after whatever the workers have queued.
Async<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Spawns a task as it goes out of scope, as a loop hands a resource it owned to a task of its own
// when it ends: here at the end of every step, and in the unwinding of an aborted loop.
struct HandOff {
    Runtime& runtime;
    std::atomic<int>& handed;
    ~HandOff() {
        // A frame released with the runtime itself unwinds off its workers: no more tasks then.
        if (rt::current_runtime() != &runtime) return;
        runtime.spawn(handed_on());
        ++handed;
    }
    static Async<void> handed_on() { co_await yield_now(); }
};

Async<void> handing_off(Runtime& runtime, std::atomic<int>& handed) {
    for (;;) {
        HandOff step{runtime, handed};
        co_await yield_now();
    }
}

}  // namespace

// The release aborts every task it tracks, from the releasing thread, while workers keep
// spawning: some of those tasks are still being set up on a worker when their abort is sent.
// The loops spawn from a destructor, so a spawn that threw the new task's cancellation
// out to its caller would end the process; each loop must instead end as an ordinary Aborted.
// Many fresh runtimes, each released with the loops in full swing, to meet that moment.
TEST(RuntimeRelease, TasksSpawnedWhileTheRuntimeIsReleasedEndAbortedNeverThrowOutOfSpawn) {
    constexpr int kReleases = 300;
    constexpr int kLoops = 6;
    for (int release = 0; release < kReleases; ++release) {
        SCOPED_TRACE(release);
        std::atomic<int> handed{0};
        std::vector<rt::Task<void>> loops;
        {
            Runtime runtime(RuntimeOptions{.workers = 3, .blocking_threads = 1});
            for (int i = 0; i < kLoops; ++i) {
                loops.push_back(runtime.spawn(handing_off(runtime, handed)));
            }
            const auto deadline = std::chrono::steady_clock::now() + kGuard;
            while (handed.load() < 20 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ASSERT_GE(handed.load(), 20) << "hang guard";
        }
        for (auto& loop : loops) {
            ASSERT_TRUE(loop.is_finished());
            auto ended = loop.join();
            ASSERT_FALSE(ended.has_value());
            ASSERT_TRUE(ended.error().aborted()) << ended.error().text();
        }
    }
}

TEST(Foreground, ResultsReachTheForegroundOnlyWhenDrained) {
    Runtime rt(RuntimeOptions{.workers = 1});
    rt::ManualForeground fg;
    std::vector<int> applied;
    auto task = rt.spawn([]() -> Async<int> { co_return 3; }());
    task.on_finish([&](rt::TaskResult<int> r) { fg.post([&, v = *r] { applied.push_back(v); }); });
    // on_finish is the result's one consumer: wait for the end without taking it.
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(task.is_finished());
    EXPECT_TRUE(applied.empty()) << "nothing runs on the foreground until it drains";
    EXPECT_EQ(fg.wait_and_drain(kGuard), 1u);
    EXPECT_EQ(applied, std::vector<int>{3});
}

// Misuse that debug builds catch: a result taken twice, and blocking joins where nothing may
// block. Release builds compile the checks out.
#ifdef NDEBUG
TEST(TaskMisuseDeathTest, IsAssertedInDebugBuilds) {
    GTEST_SKIP() << "assertions are compiled out of this build";
}
#else
TEST(TaskMisuseDeathTest, ASecondConsumerOfTheResultAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Misuse = void (*)(rt::Task<int>&);
    const std::pair<const char*, Misuse> cases[] = {
        {"join twice", [](rt::Task<int>& t) { (void)t.join(), (void)t.join(); }},
        {"join, then join_for", [](rt::Task<int>& t) { (void)t.join(), (void)t.join_for(kGuard); }},
        {"on_finish, then join",
         [](rt::Task<int>& t) {
             t.on_finish([](rt::TaskResult<int>) {});
             (void)t.join();
         }},
        {"on_finish twice",
         [](rt::Task<int>& t) {
             t.on_finish([](rt::TaskResult<int>) {});
             t.on_finish([](rt::TaskResult<int>) {});
         }},
    };
    for (const auto& [name, misuse] : cases) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(
            {
                Runtime runtime(RuntimeOptions{.workers = 1});
                auto task = runtime.spawn([]() -> Async<int> { co_return 1; }());
                misuse(task);
            },
            "one consumer");
    }
    // The legitimate forms: a join_for that finds the task running takes nothing.
    Runtime runtime(RuntimeOptions{.workers = 1});
    auto [tx, rx] = rt::oneshot<int>();
    auto waiting = runtime.spawn([](rt::OneshotReceiver<int> r) -> Async<int> {
        auto v = co_await r.recv();
        co_return v.value_or(0);
    }(std::move(rx)));
    EXPECT_FALSE(waiting.join_for(1ms).has_value());
    tx.send(3);
    EXPECT_EQ(waiting.join(), 3);
}

TEST(TaskMisuseDeathTest, BlockingOnATaskFromAWorkerOrAForegroundThreadAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_TRUE(rt::may_block_on_tasks()) << "a plain thread may";
    EXPECT_DEATH(
        {
            Runtime runtime(RuntimeOptions{.workers = 2});
            auto inner = runtime.spawn([]() -> Async<int> { co_return 1; }());
            auto outer = runtime.spawn([](rt::Task<int> t) -> Async<int> {
                co_return t.join().value_or(0);  // on a worker
            }(inner));
            (void)outer.join();
        },
        "join.. on a runtime worker or a foreground thread");
    EXPECT_DEATH(
        {
            Runtime runtime(RuntimeOptions{.workers = 1});
            auto task = runtime.spawn([]() -> Async<int> { co_return 1; }());
            rt::mark_foreground_thread();  // as the GUI thread does
            (void)task.join_for(kGuard);
        },
        "join_for.. on a runtime worker or a foreground thread");
}
#endif
