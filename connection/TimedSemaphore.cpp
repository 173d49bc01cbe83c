#include "connection/TimedSemaphore.h"

#include <chrono>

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

bool TTimedSemaphore::Acquire(int32_t Timeout)
{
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
