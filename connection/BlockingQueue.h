#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "ByteArray.h"
#include "TimedSemaphore.h"

namespace deviceaccess::detail {

// A FIFO of (kind, bytes) items with a timed Dequeue (negative time-out: no limit, 0: only
// look). Items are moved in and out, never copied. Any number of producers; one consumer at a
// time. Destroying the queue releases what it still holds, wakes a waiting Dequeue with false
// and waits until it has left.
class TBlockingQueue {
public:
    // Unbounded.
    TBlockingQueue() = default;
    // Holds at most Limit items of kind BoundedKind (Limit > 0): one more drops the oldest of
    // them. Items of other kinds are never dropped.
    TBlockingQueue(uint8_t BoundedKind, size_t Limit);
    TBlockingQueue(const TBlockingQueue&) = delete;
    TBlockingQueue& operator=(const TBlockingQueue&) = delete;
    virtual ~TBlockingQueue();

    // True when an older item was dropped to make room.
    bool Enqueue(uint8_t Kind, TByteArray Item);

    // On false, Item is empty and Kind keeps what the caller had in it.
    bool Dequeue(uint8_t& Kind, TByteArray& Item, int32_t Timeout);

private:
    std::mutex Mutex;
    std::condition_variable ConsumersGone;
    std::deque<std::pair<uint8_t, TByteArray>> Items;
    uint8_t BoundedKind = 0;
    size_t Limit = 0;
    // Queued items of BoundedKind, while there is a limit.
    size_t Bounded = 0;
    // Counted without the lock, so that a Dequeue takes the queue's mutex once.
    std::atomic<int32_t> Consumers{0};
    std::atomic<bool> Alive{true};
    // Declared last so that it is destroyed first; the destructor has already closed it.
    TTimedSemaphore Semaphore;
};

} // namespace deviceaccess::detail
