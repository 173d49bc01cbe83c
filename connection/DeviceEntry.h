#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "BlockingQueue.h"
#include "DeviceTable.h"
#include "PacketHeader.h"

namespace deviceaccess::detail {

// What the connection knows of one device: enough to route a response or a callback to it.
// The device and its connection's device table share it.
class TDeviceEntry {
public:
    explicit TDeviceEntry(TDevice* Device_) : Device(Device_) {}
    TDeviceEntry(const TDeviceEntry&) = delete;
    TDeviceEntry& operator=(const TDeviceEntry&) = delete;

    // The device this entry routes to; the table hands it out, nothing here calls it.
    TDevice* const Device;

    using TClock = std::chrono::steady_clock;

    // The response the device waits for, 0 and 0 while it waits for none. Written under
    // ResponseMutex by the thread that holds the device's request lock (Expect, StopExpecting,
    // GiveUp); read under it by the receive thread (RouteResponse) and by that request.
    std::atomic<uint8_t> ExpectedResponseFunctionID{0};
    std::atomic<uint8_t> ExpectedResponseSequenceNumber{0};
    // Responses routed to the device by the receive thread.
    TBlockingQueue ResponseQueue;
    // Set when the connection's device table is destroyed: the device must not touch its
    // connection any more.
    std::atomic<bool> ConnectionGone{false};

    void Expect(uint8_t FunctionID, uint8_t SequenceNumber)
    {
        std::lock_guard Lock(ResponseMutex);
        ExpectedResponseFunctionID.store(FunctionID);
        ExpectedResponseSequenceNumber.store(SequenceNumber);
    }

    // The request ended without its response, and none can come any more (the connection is
    // gone): responses that got into the queue meanwhile go with it.
    void StopExpecting()
    {
        std::lock_guard Lock(ResponseMutex);
        ClearExpected();
        DropQueued();
    }

    // The awaited response did not come in time. If it was routed meanwhile it is taken into
    // Response after all (true); otherwise its number stays held until its response comes, the
    // connection is replaced or Until passes (false).
    bool GiveUp(TByteArray& Response, TClock::time_point Until)
    {
        std::lock_guard Lock(ResponseMutex);
        const uint8_t FunctionID = ExpectedResponseFunctionID.load();
        const uint8_t SequenceNumber = ExpectedResponseSequenceNumber.load();
        ClearExpected();
        uint8_t Kind = 0;
        while (ResponseQueue.Dequeue(Kind, Response, 0)) {
            if (Matches(Response, FunctionID, SequenceNumber)) {
                DropQueued();
                return true;
            }
        }
        Held.push_back({FunctionID, SequenceNumber, Until});
        return false;
    }

    // Whether a late response to an earlier request of FunctionID with SequenceNumber may still
    // come, and how many numbers of FunctionID are held so.
    bool IsHeld(uint8_t FunctionID, uint8_t SequenceNumber)
    {
        std::lock_guard Lock(ResponseMutex);
        PruneHeld();
        for (const THeld& Number : Held) {
            if (Number.FunctionID == FunctionID && Number.SequenceNumber == SequenceNumber) {
                return true;
            }
        }
        return false;
    }
    size_t HeldCount(uint8_t FunctionID)
    {
        std::lock_guard Lock(ResponseMutex);
        PruneHeld();
        size_t Count = 0;
        for (const THeld& Number : Held) {
            Count += Number.FunctionID == FunctionID ? 1 : 0;
        }
        return Count;
    }

    // A new connection: no response of an earlier one can come over it.
    void ForgetHeld()
    {
        std::lock_guard Lock(ResponseMutex);
        Held.clear();
    }

    // Receive thread: the awaited response goes to the queue; a late one frees its number and is
    // dropped, as is anything else.
    void RouteResponse(TByteArray Packet, uint8_t FunctionID, uint8_t SequenceNumber)
    {
        std::lock_guard Lock(ResponseMutex);
        if (FunctionID == ExpectedResponseFunctionID.load() && SequenceNumber == ExpectedResponseSequenceNumber.load()) {
            ResponseQueue.Enqueue(0, std::move(Packet));
            return;
        }
        std::erase_if(Held, [&](const THeld& Number) {
            return Number.FunctionID == FunctionID && Number.SequenceNumber == SequenceNumber;
        });
    }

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
    struct THeld {
        uint8_t FunctionID;
        uint8_t SequenceNumber;
        TClock::time_point Until;
    };

    static bool Matches(const TByteArray& Packet, uint8_t FunctionID, uint8_t SequenceNumber)
    {
        return GetFunctionIDFromData(Packet) == FunctionID && GetSequenceNumberFromData(Packet) == SequenceNumber;
    }
    void ClearExpected()
    {
        ExpectedResponseFunctionID.store(0);
        ExpectedResponseSequenceNumber.store(0);
    }
    void DropQueued()
    {
        uint8_t Kind = 0;
        TByteArray Stale;
        while (ResponseQueue.Dequeue(Kind, Stale, 0)) {
        }
    }
    void PruneHeld()
    {
        const auto Now = TClock::now();
        std::erase_if(Held, [Now](const THeld& Number) { return Number.Until <= Now; });
    }

    // Taken alone, or inside the device table's lock (routing, ForgetHeld); the queue's own lock
    // is taken inside it.
    std::mutex ResponseMutex;
    std::vector<THeld> Held;

    mutable std::mutex CallbackWrappersMutex;
    std::array<TCallbackWrapper, 256> CallbackWrappers;
    // Read on the receive thread for every callback, without the mutex.
    std::array<std::atomic<bool>, 256> CallbackWrapperAssigned{};
};

} // namespace deviceaccess::detail
