#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "../connection/ByteArray.h"
#include "../connection/DeviceTable.h"
#include "../connection/Exceptions.h"

namespace deviceaccess {

namespace detail {
class TDeviceEntry;
}

class TIPConnection;

inline constexpr uint8_t DEVICE_RESPONSE_EXPECTED_INVALID_FUNCTION_ID = 0;
inline constexpr uint8_t DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE = 1;
inline constexpr uint8_t DEVICE_RESPONSE_EXPECTED_ALWAYS_FALSE = 2;
inline constexpr uint8_t DEVICE_RESPONSE_EXPECTED_TRUE = 3;
inline constexpr uint8_t DEVICE_RESPONSE_EXPECTED_FALSE = 4;

// Milliseconds for which the sequence number of a request that timed out is not used again for
// the same function of the same device, unless its response comes first or the connection is
// replaced: a response later than this may be taken for a later request's.
inline constexpr uint32_t DEVICE_LATE_RESPONSE_HOLD = 30000;

// Base of every device proxy. Registers itself in its connection's device table when
// constructed and removes itself when destroyed. Destroy it before its connection: a proxy whose
// connection was destroyed first raises ENotConnectedException ("Not connected") from every call
// that would reach the connection, and its destructor does nothing more.
// A second proxy for the same UID on one connection takes the UID's place in the table for
// good: the first one gets no more responses or callbacks.
class TDevice {
public:
    // Raises Exception ("Invalid UID ...") for a text that names no board: empty, with a
    // character outside the Base58 alphabet, of more than 64 bits, or folding to UID 0.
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
    // connection's time-out (0: without limit) for the matching response and returns it whole,
    // header included. A request whose sequence number is still held for a late response of an
    // earlier request of the same function (DEVICE_LATE_RESPONSE_HOLD) goes out with another
    // one; when all 15 are held it raises ETimeoutException without sending.
    TByteArray SendRequest(const TByteArray& Request);

    uint32_t GetUID() const { return UID_; }

    // Folds a decoded Base58 UID into the 32 bits that travel in a packet header.
    static uint32_t FoldUID(uint64_t Decoded);
    // The folded UID of a Base58 UID text; raises as the constructor does.
    static uint32_t UIDFromText(const std::string& UID);

protected:
    // Leaves the device table and waits for a callback of this device that runs on another
    // thread. A derived class calls it first in its destructor, before its own members go.
    void Unregister();
    // The connection, or ENotConnectedException when it was destroyed before this device.
    TIPConnection& Connection();
    void SetCallbackWrapper(uint8_t FunctionID, TCallbackWrapper Wrapper);
    void SetResponseExpectedEntry(uint8_t FunctionID, uint8_t Value) { ResponseExpected[FunctionID].store(Value); }

    std::recursive_mutex RequestMutex;
    uint32_t UID_;
    TIPConnection& IPCon;
    TVersionNumber APIVersion{0, 0, 0};

private:
    std::array<std::atomic<uint8_t>, 256> ResponseExpected{};
    // What the connection routes to: the response awaited, the response queue and the callback
    // wrappers. Shared with the connection's device table while the device is registered.
    std::shared_ptr<detail::TDeviceEntry> Entry;
    bool Registered = false;
};

} // namespace deviceaccess
