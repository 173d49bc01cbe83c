#include "TimedSemaphore.h"

#include <chrono>
#include <thread>

namespace deviceaccess::detail {

namespace {

constexpr auto SpinTime = std::chrono::microseconds(50);
const bool SpinningHelps = std::thread::hardware_concurrency() > 1;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

TTimedSemaphore::~TTimedSemaphore()
{
    Close();
    std::unique_lock Lock(Mutex);
    WaitersGone.wait(Lock, [this] { return Waiters == 0; });
}

void TTimedSemaphore::Close()
{
    std::lock_guard Lock(Mutex);
    Alive = false;
    Event.notify_all();
}

int32_t TTimedSemaphore::WaitingThreads()
{
    std::lock_guard Lock(Mutex);
    return Waiters;
}

bool TTimedSemaphore::SpinForUnit() const
{
    if (!SpinningHelps) {
        return false;
    }
    const auto Deadline = std::chrono::steady_clock::now() + SpinTime;
    do {
        for (int Round = 0; Round < 16; ++Round) {
            if (Available.load(std::memory_order_relaxed) > 0) {
                return true;
            }
            CpuRelax();
        }
        // Lets a thread that shares this processor run, such as the one that will release.
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < Deadline);
    return false;
}

bool TTimedSemaphore::Acquire(int32_t Timeout)
{
    if (Timeout != 0 && Available.load(std::memory_order_relaxed) == 0) {
        SpinForUnit();
    }
    std::unique_lock Lock(Mutex);
    if (Available > 0 && Alive) {
        --Available;
        return true;
    }
    if (Timeout == 0 || !Alive) {
        return false;
    }
    // The deadline is fixed once, so spurious wake-ups do not extend it; the predicate makes a
    // wake-up without a unit go back to waiting instead of returning early.
    const auto Ready = [this] { return Available > 0 || !Alive; };
    ++Waiters;
    if (Timeout < 0) {
        Event.wait(Lock, Ready);
    } else {
        Event.wait_until(Lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout), Ready);
    }
    --Waiters;
    bool Taken = false;
    if (Alive && Available > 0) {
        --Available;
        Taken = true;
    }
    if (!Alive && Waiters == 0) {
        WaitersGone.notify_all();
    }
    return Taken;
}

void TTimedSemaphore::Release()
{
    std::lock_guard Lock(Mutex);
    ++Available;
    if (Waiters > 0) {
        Event.notify_one();
    }
}

} // namespace deviceaccess::detail
