// The runtime's start when the system refuses a thread. This binary stands in for the C
// library's pthread_create, so that the n-th thread a test asks for fails the way a process at its
// thread limit sees it (EAGAIN); every other call goes to the real one.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "korvane/core/runtime.hpp"

namespace {

// Threads still allowed before the next one fails; negative: no failure armed.
std::atomic<int> g_threads_allowed{-1};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn real_create() {
    static CreateFn fn = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    return fn;
}

// Arms a failure of the thread after the next `allowed`, for the scope's life.
struct RefuseThreadAfter {
    explicit RefuseThreadAfter(int allowed) { g_threads_allowed = allowed; }
    ~RefuseThreadAfter() { g_threads_allowed = -1; }
};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
    int allowed = g_threads_allowed.load();
    while (allowed >= 0) {
        if (allowed == 0) return EAGAIN;
        if (g_threads_allowed.compare_exchange_weak(allowed, allowed - 1)) break;
    }
    return real_create()(thread, attr, start, arg);
}

namespace rt = korvane::rt;

// A thread refused part way through the start ends it with the system's error, which the
// program reports; the threads started before it are stopped and joined (with one left
// joinable, the process would end in std::terminate instead). Each row refuses a different
// thread: the blocking pool's second, the first worker, a later worker.
TEST(RuntimeStart, AThreadTheSystemRefusesEndsTheStartWithItsErrorAndNoThreadLeft) {
    struct Case {
        int allowed;
        const char* refused;
    };
    for (Case c : {Case{4, "the third worker"}, Case{2, "the first worker"},
                   Case{1, "the blocking pool's second"}}) {
        SCOPED_TRACE(c.refused);
        RefuseThreadAfter refuse(c.allowed);
        try {
            rt::Runtime runtime(rt::RuntimeOptions{.workers = 3, .blocking_threads = 2});
            ADD_FAILURE() << "the runtime started although a thread was refused";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
        }
    }
    // Once the system has room again, the runtime starts and runs tasks and blocking work.
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2});
    auto r = runtime.block_on([](rt::Runtime& rt) -> rt::Async<int> {
        auto seven = [] { return 7; };
        co_return co_await rt.run_blocking(seven);
    }(runtime));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
}
