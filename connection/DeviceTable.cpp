#include "DeviceTable.h"

#include <algorithm>

#include "DeviceEntry.h"

namespace deviceaccess {

using namespace detail;

TDeviceTable::TDeviceTable() = default;

TDeviceTable::~TDeviceTable()
{
    std::lock_guard Lock(Mutex);
    for (const auto& Weak : Issued) {
        if (const auto Entry = Weak.lock()) {
            Entry->ConnectionGone.store(true);
        }
    }
    UIDs.clear();
    Entries.clear();
}

void TDeviceTable::ForgetHeldNumbers()
{
    std::lock_guard Lock(Mutex);
    for (const auto& Entry : Entries) {
        Entry->ForgetHeld();
    }
}

// Takes no lock itself: the caller must hold Mutex, since an insert or erase could move the
// vectors during the search.
TDeviceEntry* TDeviceTable::Find(uint32_t UID) const
{
    const auto It = std::find(UIDs.begin(), UIDs.end(), UID);
    return It == UIDs.end() ? nullptr : Entries[static_cast<size_t>(It - UIDs.begin())].get();
}

std::shared_ptr<TDeviceEntry> TDeviceTable::Insert(uint32_t UID, TDevice* Device)
{
    auto Entry = std::make_shared<TDeviceEntry>(Device);
    std::lock_guard Lock(Mutex);
    std::erase_if(Issued, [](const auto& Weak) { return Weak.expired(); });
    Issued.push_back(Entry);
    const auto It = std::find(UIDs.begin(), UIDs.end(), UID);
    if (It != UIDs.end()) {
        Entries[static_cast<size_t>(It - UIDs.begin())] = Entry;
    } else {
        UIDs.push_back(UID);
        Entries.push_back(Entry);
    }
    return Entry;
}

void TDeviceTable::Remove(uint32_t UID)
{
    // Declared before Lock, so it is destroyed after the unlock and an entry freed here does not
    // run its destructor under the mutex.
    std::shared_ptr<TDeviceEntry> Removed;
    std::lock_guard Lock(Mutex);
    const auto It = std::find(UIDs.begin(), UIDs.end(), UID);
    if (It != UIDs.end()) {
        // Taken before the erase, which invalidates It. Removing index 1 of 3 moves index 2 down
        // to 1 in both vectors.
        const auto Index = It - UIDs.begin();
        UIDs.erase(It);
        Removed = std::move(Entries[static_cast<size_t>(Index)]);
        Entries.erase(Entries.begin() + Index);
    }
}

TDevice* TDeviceTable::Get(uint32_t UID)
{
    std::lock_guard Lock(Mutex);
    const TDeviceEntry* Entry = Find(UID);
    return Entry == nullptr ? nullptr : Entry->Device;
}

TDeviceEntry* TDeviceTable::BeginDispatch(uint32_t UID)
{
    std::lock_guard Lock(Mutex);
    TDeviceEntry* Entry = Find(UID);
    // Null for an unknown UID, which holds up no waiter on a real entry.
    Dispatching = Entry;
    DispatchThread = std::this_thread::get_id();
    return Entry;
}

void TDeviceTable::EndDispatch()
{
    std::lock_guard Lock(Mutex);
    Dispatching = nullptr;
    if (DispatchWaiters > 0) {
        DispatchEnded.notify_all();
    }
}

void TDeviceTable::WaitUntilNotDispatching(const TDeviceEntry* Entry)
{
    std::unique_lock Lock(Mutex);
    // A handler that destroys the device whose callback it runs cannot wait for itself.
    ++DispatchWaiters;
    // The wait releases one level of the recursive mutex, so a caller already holding it would
    // keep EndDispatch out.
    DispatchEnded.wait(Lock, [&] { return Dispatching != Entry || DispatchThread == std::this_thread::get_id(); });
    --DispatchWaiters;
}

} // namespace deviceaccess
