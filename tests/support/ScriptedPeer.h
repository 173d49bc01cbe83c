#pragma once

// A TCP peer that a test scripts byte by byte: it listens on a free loopback port, accepts
// clients, and reads and writes exactly what the test says, so exact bytes and exact timing
// can be checked.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/Loopback.h"
#include "tests/support/PacketStream.h"
#include "tests/support/Packets.h"

// One accepted client. Reads throw when the bytes do not come, so a script stops where the
// other side went wrong.
class TPeerClient : public TPacketStream {
public:
    using TPacketStream::TPacketStream;

    // Exactly Count bytes.
    deviceaccess::TByteArray Read(size_t Count, int TimeoutMs = 5000)
    {
        deviceaccess::TByteArray Bytes = ReceiveBytes(Count, std::chrono::milliseconds(TimeoutMs));
        if (Bytes.size() < Count) {
            throw std::runtime_error("peer: got " + std::to_string(Bytes.size()) + " of " + std::to_string(Count) +
                                     " bytes");
        }
        return Bytes;
    }

    // One whole packet, framed by its length byte.
    deviceaccess::TByteArray ReadPacket(int TimeoutMs = 5000)
    {
        auto Packet = Receive(std::chrono::milliseconds(TimeoutMs));
        if (!Packet) {
            throw std::runtime_error("peer: no whole packet came");
        }
        return *Packet;
    }

    // True when the other side has closed (end of stream or reset) within Ms.
    bool SeesEnd(int Ms) { return WaitForClose(std::chrono::milliseconds(Ms)) != "open"; }

    void Write(const deviceaccess::TByteArray& Bytes)
    {
        if (!Send(Bytes)) {
            throw std::runtime_error("peer: send failed");
        }
    }

    // Answers Request with the same UID, function ID and sequence number.
    void Respond(const deviceaccess::TByteArray& Request, const deviceaccess::TByteArray& Payload, uint8_t ErrorCode = 0)
    {
        Write(ResponseTo(Request, Payload, ErrorCode));
    }
};

class TScriptedPeer : public TLoopbackListener {
public:
    std::unique_ptr<TPeerClient> Accept(int TimeoutMs = 5000)
    {
        return std::make_unique<TPeerClient>(AcceptDescriptor(TimeoutMs));
    }
};
