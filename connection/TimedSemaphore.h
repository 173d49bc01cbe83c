#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace deviceaccess::detail {

// A counting semaphore whose Acquire waits at most Timeout ms: negative waits without limit,
// 0 only looks. Time-outs run on the monotonic clock, so a change of the wall clock neither
// shortens nor stretches them.
//
// Any number of threads may Release and wait at once; each Release wakes one waiter and no unit
// is lost. A waiter never returns false before its time-out while no unit came: the wake-up
// signal exists only while a unit is counted. Destroying the semaphore wakes every waiter with
// false and waits until they have left, so none touches freed memory.
class TTimedSemaphore {
public:
    TTimedSemaphore() = default;
    TTimedSemaphore(const TTimedSemaphore&) = delete;
    TTimedSemaphore& operator=(const TTimedSemaphore&) = delete;
    virtual ~TTimedSemaphore();

    bool Acquire(int32_t Timeout);
    void Release();

    // Wakes every waiter with false and makes every later Acquire return false. Safe to call
    // more than once; the destructor calls it.
    void Close();

    // How many threads wait inside Acquire now: lets a test know that one has got there.
    int32_t WaitingThreads();

private:
    // Looks for a unit without sleeping for a few microseconds: a response usually comes back
    // that fast, and catching it awake saves the sleeping thread's wake-up.
    bool SpinForUnit() const;

    std::mutex Mutex;
    std::condition_variable Event;
    std::condition_variable WaitersGone;
    // Changed only under Mutex; read without it while spinning.
    std::atomic<int32_t> Available{0};
    int32_t Waiters = 0;
    bool Alive = true;
};

} // namespace deviceaccess::detail
