#include "Platform/Dispatch.h"

#include "Platform/linux/DispatchThreads.h"
#include "tests/support/ThreadNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform::dispatch;
using namespace std::chrono_literals;

TEST(Dispatch, SerialQueueRunsBlocksOneAtATimeInOrder) {
    auto q = makeSerialQueue("test");
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    Group g;
    for (int i = 0; i < 50; ++i) {
        g.enter();
        q->async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
            g.leave();
        });
    }
    ASSERT_TRUE(g.waitFor(5s));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(Dispatch, GlobalQueueRunsBlocksConcurrently) {
    // Two blocks that each wait for the other can only finish if they run at once.
    Semaphore a, b;
    Group g;
    g.enter();
    g.enter();
    globalQueue().async([&] {
        a.signal();
        b.wait();
        g.leave();
    });
    globalQueue().async([&] {
        b.signal();
        a.wait();
        g.leave();
    });
    EXPECT_TRUE(g.waitFor(5s));
}

TEST(Dispatch, BlocksSubmittedBackToBackToAnIdlePoolEachGetAThread) {
    // A thread that was told of a block but has not woken yet is no longer free: blocks that
    // all wait for each other finish only if each got a thread of its own.
    constexpr int kBlocks = 6;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Leaves at least one thread of the pool waiting for work.
        Semaphore warm;
        globalQueue().async([&] { warm.signal(); });
        ASSERT_TRUE(warm.waitFor(5s));
        std::this_thread::sleep_for(20ms);

        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        std::atomic<int> metAll{0};
        Group g;
        for (int i = 0; i < kBlocks; ++i) {
            g.enter();
            globalQueue().async([&] {
                std::unique_lock lock(m);
                ++arrived;
                cv.notify_all();
                if (cv.wait_for(lock, 500ms, [&] { return arrived >= kBlocks; })) ++metAll;
                lock.unlock();
                g.leave();
            });
        }
        // Each block gives up after half a second, so the group empties even when they stall.
        g.wait();
        ASSERT_EQ(metAll.load(), kBlocks) << "blocks shared a thread";
    }
}

// A pool's destruction runs what still waits and returns only once its threads have ended,
// those that left when idle included.
TEST(Dispatch, APoolRunsItsWaitingBlocksAndJoinsItsThreadsWhenDestroyed) {
    using sentrel::test::threadsNamed;
    std::atomic<int> ran{0};
    {
        detail::ThreadPool pool("test-pool", 2, 50ms);
        Semaphore idleAgain;
        pool.async([&] { idleAgain.signal(); });
        ASSERT_TRUE(idleAgain.waitFor(5s));
        for (int i = 0; i < 100 && threadsNamed("test-pool") > 0; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(threadsNamed("test-pool"), 0) << "an idle thread stays";

        Semaphore release;
        for (int i = 0; i < 5; ++i) {
            pool.async([&] {
                release.waitFor(200ms);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran, 5);
    EXPECT_EQ(threadsNamed("test-pool"), 0);
}

// The timer's destruction drops what is not due and joins its thread at once.
TEST(Dispatch, ATimerJoinsItsThreadWhenDestroyedAndDropsWhatIsNotDue) {
    using sentrel::test::threadsNamed;
    auto queue = makeSerialQueue("timer-test");
    std::atomic<int> ran{0};
    Semaphore due;
    {
        detail::Timer timer("test-timer");
        timer.schedule(std::chrono::steady_clock::now(), queue.get(), [&] { due.signal(); });
        timer.schedule(std::chrono::steady_clock::now() + 1h, queue.get(), [&] { ++ran; });
        ASSERT_TRUE(due.waitFor(5s));
        EXPECT_EQ(threadsNamed("test-timer"), 1);
    }
    EXPECT_EQ(threadsNamed("test-timer"), 0);
    EXPECT_EQ(ran, 0);
}

TEST(Dispatch, AfterWaitsAtLeastTheDelay) {
    auto start = std::chrono::steady_clock::now();
    Semaphore done;
    globalQueue().after(100ms, [&] { done.signal(); });
    ASSERT_TRUE(done.waitFor(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(Dispatch, AfterOnAReleasedSerialQueueStillRuns) {
    Semaphore done;
    {
        auto q = makeSerialQueue("short-lived");
        q->after(20ms, [&] { done.signal(); });
    }
    EXPECT_TRUE(done.waitFor(5s));
}

TEST(Dispatch, MainLoopRunsQueuedBlocksOnItsThreadUntilStopped) {
    std::thread::id ranOn;
    bool wasMain = false;
    std::thread worker([&] {
        mainQueue().async([&] {
            ranOn = std::this_thread::get_id();
            wasMain = isMainThread();
        });
        mainQueue().async([] { stopMainLoop(); });
    });
    runMainLoop();
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(wasMain);
}

TEST(Dispatch, SyncWaitsForTheBlock) {
    auto q = makeSerialQueue("sync");
    int value = 0;
    q->sync([&] {
        std::this_thread::sleep_for(20ms);
        value = 7;
    });
    EXPECT_EQ(value, 7);
}

TEST(Dispatch, SemaphoreTimesOutWithoutSignal) {
    Semaphore s;
    EXPECT_FALSE(s.waitFor(20ms));
    s.signal();
    EXPECT_TRUE(s.waitFor(20ms));
}

TEST(Dispatch, GroupNotifyRunsWhenEmpty) {
    Group g;
    g.enter();
    Semaphore done;
    g.notify(globalQueue(), [&] { done.signal(); });
    EXPECT_FALSE(done.waitFor(30ms));
    g.leave();
    EXPECT_TRUE(done.waitFor(5s));
}

TEST(Dispatch, OnceRunsOnceAcrossThreads) {
    OnceFlag flag;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { once(flag, [&] { ++calls; }); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls, 1);
}
