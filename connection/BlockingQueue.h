#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "connection/ByteArray.h"
#include "connection/TimedSemaphore.h"

// An unbounded FIFO of (kind, bytes) items with a timed Dequeue (negative time-out: no limit,
// 0: only look). Items are moved in and out, never copied. Any number of producers; one consumer
// at a time. Destroying the queue releases what it still holds, wakes a waiting Dequeue with
// false and waits until it has left.
class TBlockingQueue {
public:
    TBlockingQueue() = default;
    TBlockingQueue(const TBlockingQueue&) = delete;
    TBlockingQueue& operator=(const TBlockingQueue&) = delete;
    virtual ~TBlockingQueue();

    void Enqueue(uint8_t Kind, TByteArray Item);

    // On false, Item is empty and Kind keeps what the caller had in it.
    bool Dequeue(uint8_t& Kind, TByteArray& Item, int32_t Timeout);

private:
    std::mutex Mutex;
    std::condition_variable ConsumersGone;
    std::deque<std::pair<uint8_t, TByteArray>> Items;
    // Counted without the lock, so that a Dequeue takes the queue's mutex once.
    std::atomic<int32_t> Consumers{0};
    std::atomic<bool> Alive{true};
    // Declared last so that it is destroyed first; the destructor has already closed it.
    TTimedSemaphore Semaphore;
};
