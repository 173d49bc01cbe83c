#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <deviceaccess/connection/ByteArray.h>

#include "sim/PacketLog.h"
#include "sim/SwitchingHardware.h"
#include "sim/VexaBoard.h"

// Misbehaviour switched on through the control channel. DelayMs and Split act on the wire and
// are the daemon's to apply; the rest shape the responses themselves.
struct TFaults {
    uint32_t DelayMs = 0;
    bool Mute = false;
    int ErrorCode = -1; // -1: the board's own error code
    bool AlwaysAnswer = false;
    bool Split = false;
    // Until then the daemon runs without its board: it accepts clients and answers enumeration,
    // but lists no board, and nothing answers or applies a request addressed to it.
    TSimClock::time_point HiddenUntil{};
};

// What the simulator needs from its surroundings. Broadcast sends a callback to every client.
class TSimEnvironment {
public:
    virtual ~TSimEnvironment() = default;
    virtual TSimClock::time_point Now() = 0;
    virtual PTimer Start(std::chrono::milliseconds Delay, std::function<void()> Action) = 0;
    virtual void Broadcast(const deviceaccess::TByteArray& Packet) = 0;
    virtual void Pressed(const TSwitchingHardware::TPress& Press) = 0;
    // The lines of ports 'a' and 'b' driven high, after any change of the board's outputs.
    virtual void LinesDriven(uint8_t /*PortA*/, uint8_t /*PortB*/) {}
};

// The daemon's behaviour without any I/O: one board behind one daemon, and the switching
// hardware on its lines. Handles one framed packet at a time.
class TSimulator : private TBoardHost {
public:
    TSimulator(uint32_t UID, TSimEnvironment& Environment, TPacketLog* Log = nullptr);

    // Appends to Out what goes back to the client that sent Packet (8 to 255 bytes, its length
    // byte matching its size). Callbacks for everyone go to the environment.
    void HandlePacket(uint32_t Client, const deviceaccess::TByteArray& Packet, deviceaccess::TByteArray& Out);

    TVexaBoard& Board() { return VexaBoard; }
    const TSwitchingHardware& Switching() const { return Hardware; }
    TFaults& Faults() { return CurrentFaults; }

private:
    TSimClock::time_point Now() override { return Environment.Now(); }
    PTimer Start(std::chrono::milliseconds Delay, std::function<void()> Action) override
    {
        return Environment.Start(Delay, std::move(Action));
    }
    void RaiseCallback(const deviceaccess::TByteArray& Packet) override { Environment.Broadcast(Packet); }
    void LinesChanged() override;

    void Append(uint32_t Client, std::span<const uint8_t> Packet, deviceaccess::TByteArray& Out);

    TSimEnvironment& Environment;
    TPacketLog* Log;
    TVexaBoard VexaBoard;
    TSwitchingHardware Hardware;
    TFaults CurrentFaults;
    deviceaccess::TByteArray Payload;
    deviceaccess::TByteArray Response;
};
