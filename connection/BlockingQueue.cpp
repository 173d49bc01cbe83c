#include "connection/BlockingQueue.h"

TBlockingQueue::~TBlockingQueue()
{
    std::unique_lock Lock(Mutex);
    Alive = false;
    Items.clear();
    Semaphore.Close();
    ConsumersGone.wait(Lock, [this] { return Consumers.load() == 0; });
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
    // The destructor sets Alive before it waits for Consumers to reach 0, and a consumer counts
    // itself before it looks at Alive: one of the two always sees the other.
    ++Consumers;
    bool Taken = false;
    if (Alive.load() && Semaphore.Acquire(Timeout)) {
        std::lock_guard Lock(Mutex);
        if (Alive.load() && !Items.empty()) {
            Kind = Items.front().first;
            Item = std::move(Items.front().second);
            Items.pop_front();
            Taken = true;
        }
    }
    if (--Consumers == 0 && !Alive.load()) {
        std::lock_guard Lock(Mutex);
        ConsumersGone.notify_all();
    }
    return Taken;
}
