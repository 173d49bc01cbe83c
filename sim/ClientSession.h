#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <deviceaccess/connection/ByteArray.h>

#include "sim/Framer.h"
#include "sim/Simulator.h"

// One client's side of the daemon without the socket: raw bytes in, the bytes the daemon would
// send back to that client out. Feeding it any byte stream is safe.
class TClientSession {
public:
    TClientSession(TSimulator& Simulator, uint32_t Client) : Simulator(Simulator), Client(Client) {}

    // Appends the replies to Out. Returns false when the stream cannot be framed (a length byte
    // below 8); the daemon then drops the client. AfterPacket, if given, runs after each packet
    // is handled; once it returns false, nothing more of this client is handled.
    bool Feed(std::span<const uint8_t> Data, deviceaccess::TByteArray& Out,
              const std::function<bool(const deviceaccess::TByteArray& Packet)>& AfterPacket = {});

    uint32_t GetClient() const { return Client; }

private:
    TSimulator& Simulator;
    uint32_t Client;
    TFramer Framer;
    bool Ended = false;
};
