#include "connection/BlockingQueue.h"

TBlockingQueue::~TBlockingQueue()
{
    std::unique_lock Lock(Mutex);
    Alive = false;
    Items.clear();
    Semaphore.Close();
    ConsumersGone.wait(Lock, [this] { return Consumers == 0; });
}

void TBlockingQueue::Enqueue(uint8_t Kind, TByteArray Item)
{
    // Lock order: the queue's mutex, then the semaphore's inside Release.
    std::lock_guard Lock(Mutex);
    if (!Alive) {
        return;
    }
    Items.emplace_back(Kind, std::move(Item));
    Semaphore.Release();
}

bool TBlockingQueue::Dequeue(uint8_t& Kind, TByteArray& Item, int32_t Timeout)
{
    Item.clear();
    {
        std::lock_guard Lock(Mutex);
        if (!Alive) {
            return false;
        }
        ++Consumers;
    }
    // No lock of the queue is held while waiting.
    const bool Acquired = Semaphore.Acquire(Timeout);

    std::lock_guard Lock(Mutex);
    --Consumers;
    bool Taken = false;
    if (Acquired && Alive && !Items.empty()) {
        Kind = Items.front().first;
        Item = std::move(Items.front().second);
        Items.pop_front();
        Taken = true;
    }
    if (!Alive && Consumers == 0) {
        ConsumersGone.notify_all();
    }
    return Taken;
}
