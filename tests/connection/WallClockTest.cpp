// Catches time-outs measured on the wall clock: a jump of the system time during a wait must
// neither cut the wait short nor stretch it. Needs the right to set the clock (root in CI), and
// runs only where asked to, CI=true or PLONDER_TEST_SET_CLOCK=1: it moves the real clock of the
// machine, which nobody wants on a workstation.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include <deviceaccess/connection/BlockingQueue.h>
#include <deviceaccess/connection/TimedSemaphore.h>

#include "tests/support/Needs.h"

using deviceaccess::TByteArray;
using deviceaccess::detail::TBlockingQueue;
using deviceaccess::detail::TTimedSemaphore;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool ShiftWallClock(int64_t Seconds)
{
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    Now.tv_sec += Seconds;
    return clock_settime(CLOCK_REALTIME, &Now) == 0;
}

bool AskedToSetClock()
{
    const char* Asked = std::getenv("PLONDER_TEST_SET_CLOCK");
    return RunningInCi() || (Asked != nullptr && std::string_view(Asked) == "1");
}

TEST(WallClock, TimeoutsIgnoreWallClockJumps)
{
    if (!AskedToSetClock()) {
        GTEST_SKIP() << "moves the system clock; runs only with CI=true or PLONDER_TEST_SET_CLOCK=1";
    }
    // Asked for, it must run: a missing right fails it rather than passing a run that tested less.
    ASSERT_TRUE(ShiftWallClock(0)) << "needs the right to set the system clock (CAP_SYS_TIME): "
                                   << std::strerror(errno);
    for (int64_t Jump : {10, -10}) {
        TTimedSemaphore Semaphore;
        TBlockingQueue Queue;
        Clock::duration SemaphoreElapsed{};
        Clock::duration QueueElapsed{};
        bool SemaphoreResult = true;
        bool QueueResult = true;
        std::thread SemaphoreWaiter([&] {
            const auto Start = Clock::now();
            SemaphoreResult = Semaphore.Acquire(400);
            SemaphoreElapsed = Clock::now() - Start;
        });
        std::thread QueueWaiter([&] {
            uint8_t Kind = 0;
            TByteArray Item;
            const auto Start = Clock::now();
            QueueResult = Queue.Dequeue(Kind, Item, 400);
            QueueElapsed = Clock::now() - Start;
        });
        std::this_thread::sleep_for(milliseconds(100));
        ShiftWallClock(Jump);
        std::this_thread::sleep_for(milliseconds(100));
        ShiftWallClock(-Jump);
        SemaphoreWaiter.join();
        QueueWaiter.join();
        EXPECT_FALSE(SemaphoreResult) << Jump;
        EXPECT_FALSE(QueueResult) << Jump;
        EXPECT_GE(SemaphoreElapsed, milliseconds(400)) << Jump;
        EXPECT_LT(SemaphoreElapsed, milliseconds(5000)) << Jump;
        EXPECT_GE(QueueElapsed, milliseconds(400)) << Jump;
        EXPECT_LT(QueueElapsed, milliseconds(5000)) << Jump;
    }
}

} // namespace
