#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/BlockingQueue.h"
#include "connection/ByteArray.h"
#include "connection/Exceptions.h"

class TIPConnection;
class TDevice;

inline constexpr uint8_t DEVICE_RESPONSE_EXPECTED_INVALID_FUNCTION_ID = 0;
inline constexpr uint8_t DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE = 1;
inline constexpr uint8_t DEVICE_RESPONSE_EXPECTED_ALWAYS_FALSE = 2;
inline constexpr uint8_t DEVICE_RESPONSE_EXPECTED_TRUE = 3;
inline constexpr uint8_t DEVICE_RESPONSE_EXPECTED_FALSE = 4;

// Decodes a whole callback packet, header included, and calls the application's handler.
// Runs on the callback thread.
using TCallbackWrapper = std::function<void(const TByteArray& Packet)>;

// The connection's map from UID to device. It does not own the devices. Besides the plain map
// operations it lets the receive thread route a packet while the device cannot go away, and
// lets the callback thread run a device's callback while that device's destructor waits.
class TDeviceTable {
public:
    TDeviceTable() = default;
    TDeviceTable(const TDeviceTable&) = delete;
    TDeviceTable& operator=(const TDeviceTable&) = delete;
    virtual ~TDeviceTable();

    void Insert(uint32_t UID, TDevice* Device);
    void Remove(uint32_t UID);
    TDevice* Get(uint32_t UID);

    // Runs Action(device or nullptr) with the table locked, so the device found stays alive.
    // Action must not call application code.
    template <typename F>
    void WithDevice(uint32_t UID, F&& Action)
    {
        std::lock_guard Lock(Mutex);
        Action(Find(UID));
    }

    // Marks the device found under UID as running a callback until EndDispatch. A device that is
    // destroyed meanwhile on another thread waits for EndDispatch.
    TDevice* BeginDispatch(uint32_t UID);
    void EndDispatch();

    // Called by a device's destructor after Remove.
    void WaitUntilNotDispatching(const TDevice* Device);

private:
    TDevice* Find(uint32_t UID) const;

    std::recursive_mutex Mutex;
    std::condition_variable_any DispatchEnded;
    std::vector<uint32_t> UIDs;
    std::vector<TDevice*> Devices;
    const TDevice* Dispatching = nullptr;
    std::thread::id DispatchThread;
    int32_t DispatchWaiters = 0;
};

// Base of every device proxy. Registers itself in its connection's device table when
// constructed and removes itself when destroyed; it must be destroyed before its connection.
class TDevice {
public:
    TDevice(const std::string& UID, TIPConnection& IPCon);
    TDevice(const TDevice&) = delete;
    TDevice& operator=(const TDevice&) = delete;
    virtual ~TDevice();

    virtual TVersionNumber GetAPIVersion();
    virtual bool GetResponseExpected(uint8_t FunctionID);
    virtual void SetResponseExpected(uint8_t FunctionID, bool ResponseExpected);
    virtual void SetResponseExpectedAll(bool ResponseExpected);
    virtual void GetIdentity(std::string& UID, std::string& ConnectedUID, char& Position,
                             TVersionNumber& HardwareVersion, TVersionNumber& FirmwareVersion,
                             uint16_t& DeviceIdentifier) = 0;

    // Sends a request built by the connection's CreateRequestPacket. Without the
    // response-expected flag it returns an empty array at once; with it, it waits up to the
    // connection's time-out for the matching response and returns it whole, header included.
    TByteArray SendRequest(const TByteArray& Request);

    uint32_t GetUID() const { return UID_; }

    // Folds a decoded Base58 UID into the 32 bits that travel in a packet header.
    static uint32_t FoldUID(uint64_t Decoded);

    // Read by the connection's routing on the receive thread.
    uint8_t GetExpectedResponseFunctionID() const { return ExpectedResponseFunctionID.load(); }
    uint8_t GetExpectedResponseSequenceNumber() const { return ExpectedResponseSequenceNumber.load(); }
    TBlockingQueue& GetResponseQueue() { return ResponseQueue; }
    bool HasCallbackWrapper(uint8_t FunctionID) const;
    TCallbackWrapper GetCallbackWrapper(uint8_t FunctionID) const;

protected:
    // Leaves the device table and waits for a callback of this device that runs on another
    // thread. A derived class calls it first in its destructor, before its own members go.
    void Unregister();
    void SetCallbackWrapper(uint8_t FunctionID, TCallbackWrapper Wrapper);
    void SetResponseExpectedEntry(uint8_t FunctionID, uint8_t Value) { ResponseExpected[FunctionID].store(Value); }

    std::recursive_mutex RequestMutex;
    uint32_t UID_;
    TIPConnection& IPCon;
    TVersionNumber APIVersion{0, 0, 0};

private:
    std::atomic<uint8_t> ExpectedResponseFunctionID{0};
    std::atomic<uint8_t> ExpectedResponseSequenceNumber{0};
    TBlockingQueue ResponseQueue;
    std::array<std::atomic<uint8_t>, 256> ResponseExpected{};
    mutable std::mutex CallbackWrappersMutex;
    std::array<TCallbackWrapper, 256> CallbackWrappers;
    std::array<std::atomic<bool>, 256> CallbackWrapperAssigned{};
    bool Registered = false;
};
