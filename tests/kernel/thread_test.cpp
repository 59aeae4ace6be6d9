#include "kernel/thread.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <stdexcept>

#include "kernel/mem/fault.h"
#include "support/support.h"

namespace vyx {
namespace {

constexpr int kLongMs = 60'000;  // only a failing test waits this out

TEST(Thread, JoinComesAfterTheBodyAndAllItOwned) {
    const MemoryUsage before = vyx_mem_usage();
    int result = 0;
    auto thread = vyx_thread_create([&result, owned = std::make_shared<int>(7)] { result = *owned; }, "test");
    ASSERT_TRUE(thread);
    EXPECT_TRUE(vyx_thread_join(std::move(thread), kLongMs));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(vyx_mem_usage(), before);
    EXPECT_TRUE(vyx_thread_join(nullptr, 0));
}

TEST(Thread, MayCloseItself) {
    test::LeakCheck leaks;
    struct Shared {
        vyx_thread_ptr thread;
        platform::Event stored;
    };
    const auto shared = std::make_shared<Shared>();
    shared->thread = vyx_thread_create(
        [shared] {
            shared->stored.wait();
            shared->thread.reset();
        },
        "test");
    shared->stored.set();
}

TEST(Thread, ExceptionIsLoggedUnderTheCutName) {
    test::LogCapture log;
    auto thread = vyx_thread_create([] { throw std::runtime_error("boom"); }, "abcdefghijklmnopqrstuvwxy");
    EXPECT_TRUE(vyx_thread_join(std::move(thread), kLongMs));
    EXPECT_TRUE(log.contains("thread abcdefghijklmnopqrs ended by an exception: boom\n")) << log.text();
}

TEST(Thread, LeavesTheHostsSignalsToTheHost) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no signals to deliver to a thread";
#else
    const auto is_blocked = [](int signal) {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, signal) == 1;
    };
    const auto body = [&] {
        EXPECT_TRUE(is_blocked(SIGUSR1));
        EXPECT_FALSE(is_blocked(SIGSEGV));
    };
    EXPECT_TRUE(vyx_thread_join(vyx_thread_create(body, "test"), kLongMs));
    EXPECT_FALSE(is_blocked(SIGUSR1));
#endif
}

TEST(Thread, StopWakesASleepingLoop) {
    test::LogCapture log;
    std::atomic<int> passes = 0;
    LoopThread thread;
    ASSERT_TRUE(thread.start("test", [&](const RunFlag& flag) {
        while (passes < 3 && flag.sleep(1)) ++passes;
        EXPECT_FALSE(flag.sleep(2 * kLongMs));
    }));
    EXPECT_TRUE(test::eventually([&] { return passes == 3; }));
    thread.stop(kLongMs);
    EXPECT_FALSE(thread.started());
    EXPECT_EQ(log.text(), "");
}

TEST(Thread, StuckLoopIsLeftToFinishAndStaysStopped) {
    test::LeakCheck leaks;
    test::LogCapture log;
    const auto gate = std::make_shared<platform::Event>();
    std::atomic<bool> ended = false;
    LoopThread thread;
    ASSERT_TRUE(thread.start("stuck", [gate, &ended](const RunFlag& flag) {
        gate->wait();
        EXPECT_FALSE(flag.running());
        ended = true;
    }));
    thread.stop(1);
    EXPECT_THAT(log.text(), test::ContainsRegex("warning: .*: wait work thread timeout\n"));

    ASSERT_TRUE(thread.start("next", [](const RunFlag& flag) { flag.sleep(kLongMs); }));
    gate->set();
    EXPECT_TRUE(test::eventually([&] { return ended.load(); }));
    thread.stop(kLongMs);
}

// Each allocation of a start in turn fails, the body's own copy included: no exception, and either no
// thread or one that runs its body.
TEST(Thread, AStartOutOfMemoryGivesNoThreadAndThrowsNothing) {
    test::LeakCheck leaks;
    for (uint64_t n = 1;; ++n) {
        const auto owned = std::make_shared<std::atomic<int>>(0);
        vyx_mem_fail_nth(n);
        vyx_thread_ptr thread = vyx_thread_create([owned] { ++*owned; }, "test");
        LoopThread loop;
        const bool looping = loop.start("test", [owned](const RunFlag&) { ++*owned; });
        const bool fired = vyx_mem_fault_fired();
        vyx_mem_fail_nth(0);
        const int started = (thread ? 1 : 0) + (looping ? 1 : 0);
        EXPECT_TRUE(vyx_thread_join(std::move(thread), kLongMs));
        loop.stop(kLongMs);
        EXPECT_EQ(owned->load(), started) << n;
        if (!fired) {
            EXPECT_EQ(started, 2);
            break;
        }
        EXPECT_EQ(started, 1) << n;
    }
}

}  // namespace
}  // namespace vyx
