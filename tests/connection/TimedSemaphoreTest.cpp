// Catches a semaphore that returns early, loses units between several waiters, forgets a
// release with no waiter, or lets a destroyed semaphore's waiter sleep forever or touch freed
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <deviceaccess/connection/TimedSemaphore.h>

using deviceaccess::detail::TTimedSemaphore;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int64_t ElapsedMs(Clock::time_point Start)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - Start).count();
}

TEST(TimedSemaphore, ZeroTimeoutOnlyLooks)
{
    TTimedSemaphore Semaphore;
    // The quickest of five, so that a thread descheduled on a busy machine does not look like a wait.
    long Quickest = 1L << 30;
    for (int Round = 0; Round < 5; ++Round) {
        const auto Start = Clock::now();
        EXPECT_FALSE(Semaphore.Acquire(0));
        Quickest = std::min<long>(Quickest, ElapsedMs(Start));
    }
    EXPECT_LT(Quickest, 50);
}

TEST(TimedSemaphore, RemembersReleasesWithoutWaiter)
{
    TTimedSemaphore Semaphore;
    Semaphore.Release();
    Semaphore.Release();
    EXPECT_TRUE(Semaphore.Acquire(0));
    EXPECT_TRUE(Semaphore.Acquire(0));
    EXPECT_FALSE(Semaphore.Acquire(0));
}

TEST(TimedSemaphore, PositiveTimeoutWaitsItsFullTimeWhenNothingComes)
{
    TTimedSemaphore Semaphore;
    const auto Start = Clock::now();
    EXPECT_FALSE(Semaphore.Acquire(150));
    const auto Elapsed = ElapsedMs(Start);
    EXPECT_GE(Elapsed, 150);
    EXPECT_LT(Elapsed, 3000);
}

TEST(TimedSemaphore, WaiterWakesAsSoonAsAUnitComes)
{
    for (int32_t Timeout : {-1, 10000}) {
        TTimedSemaphore Semaphore;
        std::atomic<bool> Result{false};
        const auto Start = Clock::now();
        std::thread Waiter([&] { Result = Semaphore.Acquire(Timeout); });
        std::this_thread::sleep_for(milliseconds(50));
        Semaphore.Release();
        Waiter.join();
        EXPECT_TRUE(Result) << Timeout;
        EXPECT_LT(ElapsedMs(Start), 5000) << Timeout;
    }
}

// The wake-up signal must not outlive the units it announced: after many hand-overs have taken
// every unit, a waiting Acquire still waits its whole time-out.
TEST(TimedSemaphore, NoEarlyFalseAfterHandOvers)
{
    TTimedSemaphore Semaphore;
    constexpr int Units = 2000;
    std::thread Producer([&] {
        for (int i = 0; i < Units; ++i) {
            Semaphore.Release();
            if (i % 3 == 0) {
                Semaphore.Release();
                ++i;
            }
        }
    });
    int Taken = 0;
    while (Taken < Units) {
        ASSERT_TRUE(Semaphore.Acquire(5000));
        ++Taken;
    }
    Producer.join();
    for (int Round = 0; Round < 3; ++Round) {
        const auto Start = Clock::now();
        EXPECT_FALSE(Semaphore.Acquire(60));
        EXPECT_GE(ElapsedMs(Start), 60);
    }
}

TEST(TimedSemaphore, EveryWaiterGetsOneUnitPerRelease)
{
    TTimedSemaphore Semaphore;
    constexpr int Waiters = 6;
    std::atomic<int> Successes{0};
    std::vector<std::thread> Threads;
    for (int i = 0; i < Waiters; ++i) {
        Threads.emplace_back([&] {
            if (Semaphore.Acquire(10000)) {
                ++Successes;
            }
        });
    }
    std::this_thread::sleep_for(milliseconds(50));
    for (int i = 0; i < Waiters; ++i) {
        Semaphore.Release();
    }
    for (auto& Thread : Threads) {
        Thread.join();
    }
    EXPECT_EQ(Successes, Waiters);
    EXPECT_FALSE(Semaphore.Acquire(0));
}

TEST(TimedSemaphore, DestroyWakesAWaiterWithFalse)
{
    for (int32_t Timeout : {-1, 60000}) {
        auto Semaphore = std::make_unique<TTimedSemaphore>();
        std::atomic<int> Result{-1};
        std::thread Waiter([&, Raw = Semaphore.get()] { Result = Raw->Acquire(Timeout) ? 1 : 0; });
        // The destructor only waits for threads already inside Acquire: one that has not yet
        // entered would touch freed memory, so destroy only once the waiter is inside.
        while (Semaphore->WaitingThreads() == 0) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        const auto Start = Clock::now();
        Semaphore.reset();
        Waiter.join();
        EXPECT_EQ(Result, 0) << Timeout;
        EXPECT_LT(ElapsedMs(Start), 5000) << Timeout;
    }
}

} // namespace
