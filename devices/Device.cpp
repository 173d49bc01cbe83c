#include "Device.h"

#include "../connection/Base58.h"
#include "../connection/DeviceEntry.h"
#include "../connection/IPConnection.h"

#include <algorithm>
#include <chrono>

namespace deviceaccess {

using namespace detail;

namespace {

// How often a request waiting for its response looks whether the connection is still there.
constexpr int64_t LOST_CHECK_MS = 20;

// Sequence numbers 1 to 15.
constexpr size_t SEQUENCE_NUMBER_COUNT = 15;

} // namespace

// ---- TDevice ----

uint32_t TDevice::FoldUID(uint64_t Decoded)
{
    // A value that fits in 32 bits is used unchanged; a larger one is packed from selected bits of
    // both halves. For example, 0x100000000 has Low 0 and High 1, and High's bit 0 moves to bit
    // 16, giving 0x10000.
    if (Decoded <= 0xFFFFFFFFULL) {
        return static_cast<uint32_t>(Decoded);
    }
    const auto Low = static_cast<uint32_t>(Decoded);
    const auto High = static_cast<uint32_t>(Decoded >> 32);
    return (Low & 0x00000FFF)            // bits 0-11 from low 0-11
           | ((Low & 0x0F000000) >> 12)  // bits 12-15 from low 24-27
           | ((High & 0x0000003F) << 16) // bits 16-21 from high 0-5
           | ((High & 0x000F0000) << 6)  // bits 22-25 from high 16-19
           | ((High & 0x3F000000) << 2); // bits 26-31 from high 24-29
}

uint32_t TDevice::UIDFromText(const std::string& UID)
{
    const auto Invalid = [&UID](const std::string& Why) {
        return Exception("Invalid UID \"" + UID + "\": " + Why);
    };
    if (UID.empty()) {
        throw Invalid("empty");
    }
    // Only so many take part in a decoding; a longer text would name a board by its start.
    if (UID.size() > 255) {
        throw Exception("Invalid UID of " + std::to_string(UID.size()) + " characters: more than 255");
    }
    if (const size_t Bad = UID.find_first_not_of(BASE58_ALPHABET); Bad != std::string::npos) {
        throw Invalid(std::string("'") + UID[Bad] + "' is not a Base58 digit (1-9, a-z without l, A-Z without I and O)");
    }
    // Leading '1's are zeros. What is left must come back from its own value, or it wrapped.
    const size_t First = UID.find_first_not_of('1');
    const std::string Significant = First == std::string::npos ? "" : UID.substr(First);
    const uint64_t Value = Base58Decode(Significant);
    if (Significant.size() > 11 || (!Significant.empty() && Base58Encode(Value) != Significant)) {
        throw Invalid("more than 64 bits");
    }
    const uint32_t Folded = FoldUID(Value);
    if (Folded == 0) {
        throw Invalid("names UID 0, which is the connection's own");
    }
    return Folded;
}

TDevice::TDevice(const std::string& UID, TIPConnection& IPCon_) : UID_(UIDFromText(UID)), IPCon(IPCon_)
{
    ResponseExpected[IPCON_CALLBACK_ENUMERATE].store(DEVICE_RESPONSE_EXPECTED_ALWAYS_FALSE);
    ResponseExpected[IPCON_FUNCTION_ENUMERATE].store(DEVICE_RESPONSE_EXPECTED_ALWAYS_FALSE);
    Entry = IPCon.GetDevices().Insert(UID_, this);
    Registered = true;
}

TDevice::~TDevice()
{
    Unregister();
}

void TDevice::Unregister()
{
    // A connection destroyed first has already let go of every device.
    if (Registered && !Entry->ConnectionGone.load()) {
        Registered = false;
        auto& Table = IPCon.GetDevices();
        Table.Remove(UID_);
        Table.WaitUntilNotDispatching(Entry.get());
    }
}

TVersionNumber TDevice::GetAPIVersion()
{
    return APIVersion;
}

bool TDevice::GetResponseExpected(uint8_t FunctionID)
{
    // This local Entry is one byte of the settings table and hides the member Entry.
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

// Changes only the settings that are free to change; fixed and invalid ones are skipped here,
// where SetResponseExpected would raise.
void TDevice::SetResponseExpectedAll(bool Value)
{
    for (auto& Entry : ResponseExpected) {
        const uint8_t Current = Entry.load();
        if (Current == DEVICE_RESPONSE_EXPECTED_TRUE || Current == DEVICE_RESPONSE_EXPECTED_FALSE) {
            Entry.store(Value ? DEVICE_RESPONSE_EXPECTED_TRUE : DEVICE_RESPONSE_EXPECTED_FALSE);
        }
    }
}

void TDevice::SetCallbackWrapper(uint8_t FunctionID, TCallbackWrapper Wrapper)
{
    Entry->SetCallbackWrapper(FunctionID, std::move(Wrapper));
}

TIPConnection& TDevice::Connection()
{
    if (Entry->ConnectionGone.load()) {
        throw ENotConnectedException("Not connected");
    }
    return IPCon;
}

TByteArray TDevice::SendRequest(const TByteArray& Request)
{
    TIPConnection& Connection_ = Connection();
    if (!GetResponseExpectedFromData(Request)) {
        Connection_.SendRequest(Request);
        return {};
    }
    const uint8_t FunctionID = GetFunctionIDFromData(Request);
    TByteArray Response;
    {
        std::lock_guard Lock(RequestMutex);
        // A number whose earlier request of this function timed out is not sent again while that
        // request's response may still come: it would be taken for this one's. The numbers held
        // so only grow here, under the request lock, so what is free now stays free.
        uint8_t SequenceNumber = GetSequenceNumberFromData(Request);
        TByteArray Renumbered;
        if (Entry->IsHeld(FunctionID, SequenceNumber)) {
            if (Entry->HeldCount(FunctionID) >= SEQUENCE_NUMBER_COUNT) {
                throw ETimeoutException("Did not receive response in time for function ID " +
                                        std::to_string(FunctionID) + ": the responses to " +
                                        std::to_string(SEQUENCE_NUMBER_COUNT) +
                                        " earlier requests of it are still outstanding, so this one was not sent");
            }
            do {
                SequenceNumber = Connection_.TakeSequenceNumber();
            } while (Entry->IsHeld(FunctionID, SequenceNumber));
            Renumbered = Request;
            Renumbered[6] = static_cast<uint8_t>(SequenceNumber << 4 | (Renumbered[6] & 0x0F));
        }
        const TByteArray& Sent = Renumbered.empty() ? Request : Renumbered;
        Entry->Expect(FunctionID, SequenceNumber);
        try {
            Connection_.SendRequest(Sent);
            // 0: no limit.
            const uint32_t Timeout = Connection_.GetTimeout();
            const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
            for (;;) {
                uint8_t Kind = 0;
                // In slices, so that a connection lost meanwhile is reported at once rather than
                // after the whole time-out: no response can come over it any more.
                const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Deadline - std::chrono::steady_clock::now());
                const int32_t Slice =
                    Timeout == 0 ? LOST_CHECK_MS
                                 : static_cast<int32_t>(std::clamp<int64_t>(Left.count(), 0, LOST_CHECK_MS));
                if (!Entry->ResponseQueue.Dequeue(Kind, Response, Slice)) {
                    if (!Connection_.IsConnected()) {
                        // The request went out whole before the loss: the board may have applied it.
                        throw EResponseLostException("Not connected");
                    }
                    if (Timeout != 0 && Left.count() <= LOST_CHECK_MS) {
                        if (Entry->GiveUp(Response, std::chrono::steady_clock::now() +
                                                        std::chrono::milliseconds(DEVICE_LATE_RESPONSE_HOLD))) {
                            break;
                        }
                        throw ETimeoutException("Did not receive response in time for function ID " +
                                                std::to_string(FunctionID));
                    }
                    continue;
                }
                // A stale response left in the queue is skipped.
                if (GetFunctionIDFromData(Response) == FunctionID &&
                    GetSequenceNumberFromData(Response) == SequenceNumber) {
                    break;
                }
            }
        } catch (const ETimeoutException&) {
            throw;
        } catch (...) {
            Entry->StopExpecting();
            throw;
        }
        Entry->Expect(0, 0);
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

// ---- the connection's request builder ----

// Part of TIPConnection, defined here: it reads the device's UID and response-expected table,
// which connection/ does not know. The sequence number is taken before the device is asked, so
// a device that raises for an unknown function uses up a number that is never sent.
TByteArray TIPConnection::CreateRequestPacket(TDevice* Device, uint8_t FunctionID, uint8_t Len)
{
    const uint8_t SequenceNumber = TakeSequenceNumber();
    if (Device == nullptr) {
        // Without a device, the request carries UID 0 and expects no response.
        return BuildRequestPacket(0, FunctionID, SequenceNumber, false, Len);
    }
    return BuildRequestPacket(Device->GetUID(), FunctionID, SequenceNumber, Device->GetResponseExpected(FunctionID),
                              Len);
}

} // namespace deviceaccess
