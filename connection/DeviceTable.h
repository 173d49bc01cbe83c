#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ByteArray.h"

namespace deviceaccess {

namespace detail {
class TDeviceEntry;
}

class TDevice;

// Decodes a whole callback packet, header included, and calls the application's handler.
// Runs on the callback thread.
using TCallbackWrapper = std::function<void(const TByteArray& Packet)>;

// The connection's map from UID to device. It does not own the devices. Each device registered
// here has a routing entry (the response it waits for, its response queue, its callback
// wrappers), which the connection's threads route to without knowing what a device is: the
// receive thread routes a packet while the entry cannot go away, and the callback thread runs a
// callback while the device's destructor waits.
class TDeviceTable {
public:
    TDeviceTable();
    TDeviceTable(const TDeviceTable&) = delete;
    TDeviceTable& operator=(const TDeviceTable&) = delete;
    // The devices still registered learn that their connection is gone.
    virtual ~TDeviceTable();

    // Registers Device under UID, in place of whatever was registered there, and returns its new
    // routing entry, which the device keeps.
    std::shared_ptr<detail::TDeviceEntry> Insert(uint32_t UID, TDevice* Device);
    void Remove(uint32_t UID);
    TDevice* Get(uint32_t UID);

    // The rest is for the connection's threads and the device base.

    // Runs Action(entry or nullptr) with the table locked, so the entry found stays registered.
    // Action must not call application code.
    template <typename F>
    void WithEntry(uint32_t UID, F&& Action)
    {
        std::lock_guard Lock(Mutex);
        Action(Find(UID));
    }

    // Marks the entry found under UID as running a callback until EndDispatch. A device that is
    // destroyed meanwhile on another thread waits for EndDispatch.
    detail::TDeviceEntry* BeginDispatch(uint32_t UID);
    void EndDispatch();

    // Called by a device's destructor after Remove.
    void WaitUntilNotDispatching(const detail::TDeviceEntry* Entry);

    // A new connection is being made: the sequence numbers that the devices held for late
    // responses of the last one come free.
    void ForgetHeldNumbers();

private:
    detail::TDeviceEntry* Find(uint32_t UID) const;

    std::recursive_mutex Mutex;
    std::condition_variable_any DispatchEnded;
    std::vector<uint32_t> UIDs;
    std::vector<std::shared_ptr<detail::TDeviceEntry>> Entries;
    // Every entry handed out, those replaced under their UID too: all learn of the table's end.
    std::vector<std::weak_ptr<detail::TDeviceEntry>> Issued;
    const detail::TDeviceEntry* Dispatching = nullptr;
    std::thread::id DispatchThread;
    int32_t DispatchWaiters = 0;
};

} // namespace deviceaccess
