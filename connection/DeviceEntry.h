#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "connection/BlockingQueue.h"
#include "connection/DeviceTable.h"

// What the connection knows of one device: enough to route a response or a callback to it.
// The device and its connection's device table share it.
class TDeviceEntry {
public:
    explicit TDeviceEntry(TDevice* Device_) : Device(Device_) {}
    TDeviceEntry(const TDeviceEntry&) = delete;
    TDeviceEntry& operator=(const TDeviceEntry&) = delete;

    // The device this entry routes to; the table hands it out, nothing here calls it.
    TDevice* const Device;

    // The response the device waits for, 0 and 0 while it waits for none. Written by the thread
    // that holds the device's request lock, read by the receive thread without a lock.
    std::atomic<uint8_t> ExpectedResponseFunctionID{0};
    std::atomic<uint8_t> ExpectedResponseSequenceNumber{0};
    // Responses routed to the device by the receive thread.
    TBlockingQueue ResponseQueue;

    bool HasCallbackWrapper(uint8_t FunctionID) const { return CallbackWrapperAssigned[FunctionID].load(); }

    TCallbackWrapper GetCallbackWrapper(uint8_t FunctionID) const
    {
        std::lock_guard Lock(CallbackWrappersMutex);
        return CallbackWrappers[FunctionID];
    }

    void SetCallbackWrapper(uint8_t FunctionID, TCallbackWrapper Wrapper)
    {
        std::lock_guard Lock(CallbackWrappersMutex);
        CallbackWrapperAssigned[FunctionID].store(static_cast<bool>(Wrapper));
        CallbackWrappers[FunctionID] = std::move(Wrapper);
    }

private:
    mutable std::mutex CallbackWrappersMutex;
    std::array<TCallbackWrapper, 256> CallbackWrappers;
    // Read on the receive thread for every callback, without the mutex.
    std::array<std::atomic<bool>, 256> CallbackWrapperAssigned{};
};
