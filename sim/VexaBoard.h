#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <deviceaccess/connection/ByteArray.h>
#include <deviceaccess/connection/PacketHeader.h>

inline constexpr uint8_t VEXASIM_FUNCTION_SET_PORT = 1;
inline constexpr uint8_t VEXASIM_FUNCTION_GET_PORT = 2;
inline constexpr uint8_t VEXASIM_FUNCTION_SET_PORT_CONFIGURATION = 3;
inline constexpr uint8_t VEXASIM_FUNCTION_GET_PORT_CONFIGURATION = 4;
inline constexpr uint8_t VEXASIM_FUNCTION_SET_DEBOUNCE_PERIOD = 5;
inline constexpr uint8_t VEXASIM_FUNCTION_GET_DEBOUNCE_PERIOD = 6;
inline constexpr uint8_t VEXASIM_FUNCTION_SET_PORT_INTERRUPT = 7;
inline constexpr uint8_t VEXASIM_FUNCTION_GET_PORT_INTERRUPT = 8;
inline constexpr uint8_t VEXASIM_CALLBACK_INTERRUPT = 9;
inline constexpr uint8_t VEXASIM_FUNCTION_SET_PORT_MONOFLOP = 10;
inline constexpr uint8_t VEXASIM_FUNCTION_GET_PORT_MONOFLOP = 11;
inline constexpr uint8_t VEXASIM_CALLBACK_MONOFLOP_DONE = 12;
inline constexpr uint8_t VEXASIM_FUNCTION_SET_SELECTED_VALUES = 13;
inline constexpr uint8_t VEXASIM_FUNCTION_GET_IDENTITY = 255;

inline constexpr uint16_t VEXASIM_DEVICE_IDENTIFIER = 28;
inline constexpr uint32_t VEXASIM_DEFAULT_DEBOUNCE_PERIOD = 100;

inline constexpr uint8_t VEXASIM_ERROR_OK = 0;
inline constexpr uint8_t VEXASIM_ERROR_INVALID_PARAMETER = 1;
inline constexpr uint8_t VEXASIM_ERROR_NOT_SUPPORTED = 2;

using TSimClock = std::chrono::steady_clock;

// A timer started by a host; destroying it cancels its action if that has not run yet, so an
// owner that replaces or forgets a timer frees it at once.
class TTimer {
public:
    virtual ~TTimer() = default;
};
using PTimer = std::unique_ptr<TTimer>;

// What the board needs from around it: a clock, timers, a way to raise callbacks and someone to
// tell when its lines change. The daemon gives real ones; tests give a manual clock.
class TBoardHost {
public:
    virtual ~TBoardHost() = default;
    virtual TSimClock::time_point Now() = 0;
    virtual PTimer Start(std::chrono::milliseconds Delay, std::function<void()> Action) = 0;
    virtual void RaiseCallback(const deviceaccess::TByteArray& Packet) = 0;
    virtual void LinesChanged() = 0;
};

// The Vexa 16-line I/O board: ports 'a' (index 0) and 'b' (index 1) of eight lines each.
// Direction bit set = input. For an output, Value is its level; for an input, Value is its
// pull-up, and its level (External) is set from outside. Debounce and monoflop times are in ms.
class TVexaBoard {
public:
    // A line runs at most one monoflop, and its timer goes with it: a new monoflop or a write
    // replaces it, so no client can pile up timers. Lines set by one request share its Group
    // and flip back together, in one callback.
    struct TMonoflop {
        bool Value = false;
        uint32_t Time = 0;
        TSimClock::time_point End{};
        uint64_t Group = 0;
        bool Active = false;
        PTimer Timer;
    };

    struct TPort {
        uint8_t Direction = 0xFF;
        uint8_t Value = 0xFF;
        uint8_t External = 0xFF;
        uint8_t InterruptMask = 0;
        uint8_t Reported = 0xFF;
        PTimer Debounce; // set while a change waits out the debounce period
        std::array<TMonoflop, 8> Monoflops{};
    };

    TVexaBoard(uint32_t UID, TBoardHost& Host);
    TVexaBoard(const TVexaBoard&) = delete;
    TVexaBoard& operator=(const TVexaBoard&) = delete;

    uint32_t GetUID() const { return UID; }

    // Runs one request addressed to this board (header included) and returns the error code;
    // Payload receives the response payload, empty on error.
    uint8_t Handle(const deviceaccess::TByteArray& Request, deviceaccess::TByteArray& Payload);

    // The lines' levels as GetPort reports them, and the outputs currently driven true.
    uint8_t Level(int Port) const;
    uint8_t DrivenHigh(int Port) const;
    const TPort& Port(int Index) const { return Ports[Index]; }
    uint32_t GetDebouncePeriod() const { return DebouncePeriod; }

    void SetInputLevels(int Port, uint8_t Mask, uint8_t Levels);

    deviceaccess::TByteArray EnumerateCallback(uint8_t EnumerationType = deviceaccess::IPCON_ENUMERATION_TYPE_AVAILABLE) const;
    deviceaccess::TByteArray Callback(uint8_t CallbackID, int Port, uint8_t Mask, uint8_t Values) const;

    static int PortIndex(uint8_t Letter); // -1 for anything but 'a' and 'b'

private:
    uint8_t SetValues(int Port, uint8_t Selection, uint8_t Values);
    uint8_t SetConfiguration(int Port, uint8_t Selection, uint8_t Direction, bool Value);
    uint8_t SetMonoflop(int Port, uint8_t Selection, uint8_t Values, uint32_t Time);
    void ExpireMonoflop(int Port, uint64_t Group);
    void CancelMonoflops(int Port, uint8_t Selection);
    void WatchInterrupts(int Port);
    void FireInterrupt(int Port);
    void AppendIdentity(deviceaccess::TByteArray& Payload) const;

    uint32_t UID;
    TBoardHost& Host;
    std::array<TPort, 2> Ports{};
    uint32_t DebouncePeriod = VEXASIM_DEFAULT_DEBOUNCE_PERIOD;
    uint64_t MonoflopGroups = 0;
};
