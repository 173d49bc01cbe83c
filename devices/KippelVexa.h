/*
 * Declares the proxy through which an application drives one board. Its calls go out over the
 * connection given to the constructor; getters, and setters whose response-expected flag is set,
 * block until the answer or a time-out. Events reach the application through the handlers set with
 * OnInterrupt and OnMonoflopDone. TDevice supplies registration and the request exchange, and this
 * class adds the function IDs, the packet layouts and the handlers.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Device.h"

namespace deviceaccess {

inline constexpr uint16_t KIPPEL_VEXA_DEVICE_IDENTIFIER = 28;

// Callbacks take their IDs from the same range as functions, here 9 and 12, because both index one
// table of 256 response-expected entries in TDevice. A new function ID also needs its entry in the
// constructor, or requests for it raise.
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_SET_PORT = 1;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_GET_PORT = 2;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION = 3;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_GET_PORT_CONFIGURATION = 4;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_SET_DEBOUNCE_PERIOD = 5;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_GET_DEBOUNCE_PERIOD = 6;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_SET_PORT_INTERRUPT = 7;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_GET_PORT_INTERRUPT = 8;
inline constexpr uint8_t KIPPEL_VEXA_CALLBACK_INTERRUPT = 9;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_SET_PORT_MONOFLOP = 10;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_GET_PORT_MONOFLOP = 11;
inline constexpr uint8_t KIPPEL_VEXA_CALLBACK_MONOFLOP_DONE = 12;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_SET_SELECTED_VALUES = 13;
inline constexpr uint8_t KIPPEL_VEXA_FUNCTION_GET_IDENTITY = 255;

// Sent as the character itself in byte 10 by SetPortConfiguration, which lets other characters
// through too.
inline constexpr char KIPPEL_VEXA_DIRECTION_IN = 'i';
inline constexpr char KIPPEL_VEXA_DIRECTION_OUT = 'o';

class TKippelVexa;

// Handlers run on the connection's callback thread.
using TKippelVexaNotifyInterrupt =
    std::function<void(TKippelVexa* Sender, char Port, uint8_t InterruptMask, uint8_t ValueMask)>;
using TKippelVexaNotifyMonoflopDone =
    std::function<void(TKippelVexa* Sender, char Port, uint8_t SelectionMask, uint8_t ValueMask)>;

// The Vexa board: two ports 'a' and 'b' of eight digital lines each. Values go to the board
// unchecked. A response shorter than its layout raises EQuandelException in the getter; a short
// callback packet is dropped.
class TKippelVexa : public TDevice {
public:
    TKippelVexa(const std::string& UID, TIPConnection& IPCon);
    ~TKippelVexa() override;

    void GetIdentity(std::string& UID, std::string& ConnectedUID, char& Position, TVersionNumber& HardwareVersion,
                     TVersionNumber& FirmwareVersion, uint16_t& DeviceIdentifier) override;

    virtual void SetPort(char Port, uint8_t ValueMask);
    virtual uint8_t GetPort(char Port);
    virtual void SetPortConfiguration(char Port, uint8_t SelectionMask, char Direction, bool Value);
    virtual void GetPortConfiguration(char Port, uint8_t& DirectionMask, uint8_t& ValueMask);
    virtual void SetDebouncePeriod(uint32_t Debounce);
    virtual uint32_t GetDebouncePeriod();
    virtual void SetPortInterrupt(char Port, uint8_t InterruptMask);
    virtual uint8_t GetPortInterrupt(char Port);
    virtual void SetPortMonoflop(char Port, uint8_t SelectionMask, uint8_t ValueMask, uint32_t Time);
    virtual void GetPortMonoflop(char Port, uint8_t Pin, uint8_t& Value, uint32_t& Time, uint32_t& TimeRemaining);
    virtual void SetSelectedValues(char Port, uint8_t SelectionMask, uint8_t ValueMask);

    void OnInterrupt(TKippelVexaNotifyInterrupt Handler);
    TKippelVexaNotifyInterrupt OnInterrupt() const;
    void OnMonoflopDone(TKippelVexaNotifyMonoflopDone Handler);
    TKippelVexaNotifyMonoflopDone OnMonoflopDone() const;

protected:
    // Gets the whole packet, header included, so its fields start at byte 8. An override that does
    // not call this one keeps the application's handler from running.
    virtual void CallbackWrapperInterrupt(const TByteArray& Packet);
    virtual void CallbackWrapperMonoflopDone(const TByteArray& Packet);

private:
    // Nothing is sent here: the caller still has to write its arguments into the packet and pass
    // it to SendRequest.
    TByteArray Request(uint8_t FunctionID, uint8_t Length);

    // The application's two handlers, set on any thread while the callback thread calls them.
    struct THandlers;
    std::unique_ptr<THandlers> Handlers;
};

} // namespace deviceaccess
