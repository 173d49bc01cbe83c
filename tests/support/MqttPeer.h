#pragma once

// A broker that a test scripts, for what a real one does not do on demand: it accepts a client's
// TCP connection, reads its CONNECT, and then answers it with a CONNACK or stays silent, closes at
// once or breaks the protocol, each when the test says so, and times what the client does.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tests/support/Loopback.h"

namespace brokertest {

// One accepted client, closed when destroyed.
class TMqttPeer {
public:
    using Clock = std::chrono::steady_clock;

    // Accepts the next client on Listener and reads its CONNECT whole; throws when none comes
    // within Timeout or the first packet is no CONNECT.
    TMqttPeer(TLoopbackListener& Listener, std::chrono::milliseconds Timeout);
    ~TMqttPeer();
    TMqttPeer(const TMqttPeer&) = delete;
    TMqttPeer& operator=(const TMqttPeer&) = delete;

    // When the connection was accepted.
    Clock::time_point AcceptedAt() const { return Accepted; }

    // A CONNACK with ReturnCode (0: accepted).
    void Connack(uint8_t ReturnCode = 0);

    struct TPacket {
        uint8_t Type; // the first byte: the packet's type and flags
        std::vector<uint8_t> Body;
    };
    // The client's next packet whole; nothing once the client ended the connection, by a close
    // or (EndedByReset) by a reset. Throws when nothing comes within Timeout.
    std::optional<TPacket> Read(std::chrono::milliseconds Timeout);
    // After Read returned nothing: whether the client reset the connection, which makes a broker
    // drop what it has not read yet, a DISCONNECT among it.
    bool EndedByReset() const { return Reset; }
    int Descriptor() const { return Fd; }
    void Send(const std::vector<uint8_t>& Bytes);
    // Waits until the client closes the connection, reading and dropping what it sends
    // meanwhile; when it closed, or nothing after Timeout.
    std::optional<Clock::time_point> WaitForClose(std::chrono::milliseconds Timeout);
    void Close();

private:
    int Fd = -1;
    Clock::time_point Accepted;
    bool Reset = false;
};

} // namespace brokertest
