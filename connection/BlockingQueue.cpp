#include "BlockingQueue.h"

#include <algorithm>

namespace deviceaccess::detail {

TBlockingQueue::TBlockingQueue(uint8_t BoundedKind_, size_t Limit_) : BoundedKind(BoundedKind_), Limit(Limit_) {}

TBlockingQueue::~TBlockingQueue()
{
    std::unique_lock Lock(Mutex);
    Alive = false;
    Items.clear();
    Semaphore.Close();
    ConsumersGone.wait(Lock, [this] { return Consumers.load() == 0; });
}

bool TBlockingQueue::Enqueue(uint8_t Kind, TByteArray Item)
{
    // Lock order: the queue's mutex, then the semaphore's inside Release.
    std::lock_guard Lock(Mutex);
    if (!Alive) {
        return false;
    }
    if (Limit != 0 && Kind == BoundedKind && Bounded == Limit) {
        // One out, one in: the count of items, and so the semaphore, stays as it is. The oldest
        // of the kind is at or near the front: only items of other kinds, which are rare, come
        // before it.
        const auto Oldest = std::find_if(Items.begin(), Items.end(),
                                         [this](const auto& Entry) { return Entry.first == BoundedKind; });
        Items.erase(Oldest);
        Items.emplace_back(Kind, std::move(Item));
        return true;
    }
    Bounded += Limit != 0 && Kind == BoundedKind ? 1 : 0;
    Items.emplace_back(Kind, std::move(Item));
    Semaphore.Release();
    return false;
}

bool TBlockingQueue::Dequeue(uint8_t& Kind, TByteArray& Item, int32_t Timeout)
{
    Item.clear();
    // The destructor sets Alive before it waits for Consumers to reach 0, and a consumer counts
    // itself before it looks at Alive: one of the two always sees the other.
    ++Consumers;
    // Waited for without the queue's mutex: Enqueue takes it before the semaphore's.
    const bool Woken = Alive.load() && Semaphore.Acquire(Timeout);
    // A consumer leaves under the mutex, which the destructor holds whenever it looks at the count:
    // once it sees none, no consumer is still to lock the mutex of the queue it then frees.
    std::lock_guard Lock(Mutex);
    bool Taken = false;
    if (Woken && Alive.load() && !Items.empty()) {
        Kind = Items.front().first;
        Bounded -= Limit != 0 && Kind == BoundedKind ? 1 : 0;
        Item = std::move(Items.front().second);
        Items.pop_front();
        Taken = true;
    }
    if (--Consumers == 0 && !Alive.load()) {
        ConsumersGone.notify_all();
    }
    return Taken;
}

} // namespace deviceaccess::detail
