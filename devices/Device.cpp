#include "devices/Device.h"

#include <algorithm>

#include "connection/Base58.h"
#include "connection/IPConnection.h"

// ---- TDeviceTable ----

TDeviceTable::~TDeviceTable()
{
    std::lock_guard Lock(Mutex);
    UIDs.clear();
    Devices.clear();
}

TDevice* TDeviceTable::Find(uint32_t UID) const
{
    const auto It = std::find(UIDs.begin(), UIDs.end(), UID);
    return It == UIDs.end() ? nullptr : Devices[static_cast<size_t>(It - UIDs.begin())];
}

void TDeviceTable::Insert(uint32_t UID, TDevice* Device)
{
    std::lock_guard Lock(Mutex);
    const auto It = std::find(UIDs.begin(), UIDs.end(), UID);
    if (It != UIDs.end()) {
        Devices[static_cast<size_t>(It - UIDs.begin())] = Device;
    } else {
        UIDs.push_back(UID);
        Devices.push_back(Device);
    }
}

void TDeviceTable::Remove(uint32_t UID)
{
    std::lock_guard Lock(Mutex);
    const auto It = std::find(UIDs.begin(), UIDs.end(), UID);
    if (It != UIDs.end()) {
        const auto Index = It - UIDs.begin();
        UIDs.erase(It);
        Devices.erase(Devices.begin() + Index);
    }
}

TDevice* TDeviceTable::Get(uint32_t UID)
{
    std::lock_guard Lock(Mutex);
    return Find(UID);
}

TDevice* TDeviceTable::BeginDispatch(uint32_t UID)
{
    std::lock_guard Lock(Mutex);
    TDevice* Device = Find(UID);
    Dispatching = Device;
    DispatchThread = std::this_thread::get_id();
    return Device;
}

void TDeviceTable::EndDispatch()
{
    std::lock_guard Lock(Mutex);
    Dispatching = nullptr;
    if (DispatchWaiters > 0) {
        DispatchEnded.notify_all();
    }
}

void TDeviceTable::WaitUntilNotDispatching(const TDevice* Device)
{
    std::unique_lock Lock(Mutex);
    // A handler that destroys the device whose callback it runs cannot wait for itself.
    ++DispatchWaiters;
    DispatchEnded.wait(Lock, [&] { return Dispatching != Device || DispatchThread == std::this_thread::get_id(); });
    --DispatchWaiters;
}

// ---- TDevice ----

uint32_t TDevice::FoldUID(uint64_t Decoded)
{
    if (Decoded <= 0xFFFFFFFFULL) {
        return static_cast<uint32_t>(Decoded);
    }
    const auto Low = static_cast<uint32_t>(Decoded);
    const auto High = static_cast<uint32_t>(Decoded >> 32);
    return (Low & 0x00000FFF)                 // bits 0-11 from low 0-11
           | ((Low & 0x0F000000) >> 12)       // bits 12-15 from low 24-27
           | ((High & 0x0000003F) << 16)      // bits 16-21 from high 0-5
           | ((High & 0x000F0000) << 6)       // bits 22-25 from high 16-19
           | ((High & 0x3F000000) << 2);      // bits 26-31 from high 24-29
}

TDevice::TDevice(const std::string& UID, TIPConnection& IPCon_)
    : UID_(FoldUID(Base58Decode(UID.substr(0, 255)))), IPCon(IPCon_)
{
    ResponseExpected[IPCON_CALLBACK_ENUMERATE].store(DEVICE_RESPONSE_EXPECTED_ALWAYS_FALSE);
    ResponseExpected[IPCON_FUNCTION_ENUMERATE].store(DEVICE_RESPONSE_EXPECTED_ALWAYS_FALSE);
    IPCon.GetDevices().Insert(UID_, this);
    Registered = true;
}

TDevice::~TDevice()
{
    Unregister();
}

void TDevice::Unregister()
{
    if (Registered) {
        Registered = false;
        auto& Table = IPCon.GetDevices();
        Table.Remove(UID_);
        Table.WaitUntilNotDispatching(this);
    }
}

TVersionNumber TDevice::GetAPIVersion()
{
    return APIVersion;
}

bool TDevice::GetResponseExpected(uint8_t FunctionID)
{
    const uint8_t Entry = ResponseExpected[FunctionID].load();
    if (Entry == DEVICE_RESPONSE_EXPECTED_INVALID_FUNCTION_ID) {
        throw Exception("Invalid function ID " + std::to_string(FunctionID));
    }
    return Entry == DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE || Entry == DEVICE_RESPONSE_EXPECTED_TRUE;
}

void TDevice::SetResponseExpected(uint8_t FunctionID, bool Value)
{
    const uint8_t Entry = ResponseExpected[FunctionID].load();
    if (Entry == DEVICE_RESPONSE_EXPECTED_INVALID_FUNCTION_ID) {
        throw Exception("Invalid function ID " + std::to_string(FunctionID));
    }
    if (Entry == DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE || Entry == DEVICE_RESPONSE_EXPECTED_ALWAYS_FALSE) {
        throw Exception("Response Expected flag cannot be changed for function ID " + std::to_string(FunctionID));
    }
    ResponseExpected[FunctionID].store(Value ? DEVICE_RESPONSE_EXPECTED_TRUE : DEVICE_RESPONSE_EXPECTED_FALSE);
}

void TDevice::SetResponseExpectedAll(bool Value)
{
    for (auto& Entry : ResponseExpected) {
        const uint8_t Current = Entry.load();
        if (Current == DEVICE_RESPONSE_EXPECTED_TRUE || Current == DEVICE_RESPONSE_EXPECTED_FALSE) {
            Entry.store(Value ? DEVICE_RESPONSE_EXPECTED_TRUE : DEVICE_RESPONSE_EXPECTED_FALSE);
        }
    }
}

bool TDevice::HasCallbackWrapper(uint8_t FunctionID) const
{
    return CallbackWrapperAssigned[FunctionID].load();
}

TCallbackWrapper TDevice::GetCallbackWrapper(uint8_t FunctionID) const
{
    std::lock_guard Lock(CallbackWrappersMutex);
    return CallbackWrappers[FunctionID];
}

void TDevice::SetCallbackWrapper(uint8_t FunctionID, TCallbackWrapper Wrapper)
{
    std::lock_guard Lock(CallbackWrappersMutex);
    CallbackWrapperAssigned[FunctionID].store(static_cast<bool>(Wrapper));
    CallbackWrappers[FunctionID] = std::move(Wrapper);
}

TByteArray TDevice::SendRequest(const TByteArray& Request)
{
    if (!GetResponseExpectedFromData(Request)) {
        IPCon.SendRequest(Request);
        return {};
    }
    const uint8_t FunctionID = GetFunctionIDFromData(Request);
    TByteArray Response;
    {
        std::lock_guard Lock(RequestMutex);
        ExpectedResponseFunctionID.store(FunctionID);
        ExpectedResponseSequenceNumber.store(GetSequenceNumberFromData(Request));
        const auto ClearExpected = [this] {
            ExpectedResponseFunctionID.store(0);
            ExpectedResponseSequenceNumber.store(0);
        };
        try {
            IPCon.SendRequest(Request);
            for (;;) {
                uint8_t Kind = 0;
                if (!ResponseQueue.Dequeue(Kind, Response, static_cast<int32_t>(IPCon.GetTimeout()))) {
                    throw ETimeoutException("Did not receive response in time for function ID " + std::to_string(FunctionID));
                }
                if (GetFunctionIDFromData(Response) == ExpectedResponseFunctionID.load() &&
                    GetSequenceNumberFromData(Response) == ExpectedResponseSequenceNumber.load()) {
                    break;
                }
            }
        } catch (...) {
            ClearExpected();
            throw;
        }
        ClearExpected();
    }
    switch (GetErrorCodeFromData(Response)) {
    case 0:
        return Response;
    case 1:
        throw ENotSupportedException("Got invalid parameter for function ID " + std::to_string(FunctionID));
    case 2:
        throw ENotSupportedException("Function ID " + std::to_string(FunctionID) + " is not supported");
    default:
        throw ENotSupportedException("Function ID " + std::to_string(FunctionID) + " returned an unknown error");
    }
}
