/*
 * Speaks just enough MQTT over a socket to play the server's end of one connection. The
 * constructor takes a client and consumes its CONNECT; after that the test picks the order of
 * answers, reads and closes. The packet helpers share one absolute deadline, so a time-out bounds
 * a whole packet and not each piece of it. A client that breaks off inside a packet raises an
 * exception, while one that leaves between packets is an ordinary result of Read.
 */
#include "tests/support/MqttPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/Deadline.h"

namespace brokertest {

namespace {

// Exactly Count bytes from Fd by Deadline; throws when they do not come.
std::vector<uint8_t> ReadExactly(int Fd, size_t Count, std::chrono::steady_clock::time_point Deadline)
{
    std::vector<uint8_t> Bytes(Count);
    size_t Done = 0;
    while (Done < Count) {
        pollfd Readable{Fd, POLLIN, 0};
        // The time left is worked out anew on each pass, so a client that trickles single bytes
        // cannot stretch the deadline.
        if (poll(&Readable, 1, RemainingMs(Deadline)) != 1) {
            throw std::runtime_error("MQTT peer: " + std::to_string(Done) + " of " + std::to_string(Count) +
                                     " bytes came in time");
        }
        const ssize_t Got = recv(Fd, Bytes.data() + Done, Count - Done, 0);
        if (Got <= 0) {
            throw std::runtime_error("MQTT peer: the client closed after " + std::to_string(Done) + " of " +
                                     std::to_string(Count) + " bytes");
        }
        Done += static_cast<size_t>(Got);
    }
    return Bytes;
}

// The remaining length of a packet whose first byte was read: seven bits a byte, the high bit
// saying another follows.
size_t ReadLength(int Fd, std::chrono::steady_clock::time_point Deadline)
{
    size_t Length = 0;
    for (int Shift = 0;; Shift += 7) {
        const uint8_t Byte = ReadExactly(Fd, 1, Deadline)[0];
        // The low group comes first: 0xC1 0x02 gives 0x41 + (2 << 7) = 65 + 256 = 321.
        Length |= static_cast<size_t>(Byte & 0x7F) << Shift;
        if ((Byte & 0x80) == 0) {
            return Length;
        }
        // Shift is 21 at the fourth byte, the last that MQTT allows; if that one still announces
        // another, the length is malformed.
        if (Shift >= 21) {
            throw std::runtime_error("MQTT peer: a remaining length of more than four bytes");
        }
    }
}

} // namespace

TMqttPeer::TMqttPeer(TLoopbackListener& Listener, std::chrono::milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    Fd = Listener.AcceptDescriptor(RemainingMs(Deadline));
    Accepted = Clock::now();
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    try {
        const uint8_t Type = ReadExactly(Fd, 1, Deadline)[0];
        if (Type != 0x10) {
            throw std::runtime_error("MQTT peer: the first packet is no CONNECT but type " + std::to_string(Type >> 4));
        }
        ReadExactly(Fd, ReadLength(Fd, Deadline), Deadline);
    } catch (...) {
        close(Fd);
        throw;
    }
}

std::optional<TMqttPeer::TPacket> TMqttPeer::Read(std::chrono::milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    pollfd Readable{Fd, POLLIN, 0};
    if (poll(&Readable, 1, RemainingMs(Deadline)) != 1) {
        throw std::runtime_error("MQTT peer: no packet came within " + std::to_string(Timeout.count()) + " ms");
    }
    uint8_t Type = 0;
    const ssize_t Got = recv(Fd, &Type, 1, 0);
    // A reset is let through, since it is one of the two ways a client may end the connection; any
    // other error throws.
    if (Got < 0 && errno != ECONNRESET) {
        throw std::runtime_error(std::string("MQTT peer: recv: ") + std::strerror(errno));
    }
    if (Got <= 0) {
        Reset = Got < 0;
        return std::nullopt;
    }
    // ReadLength must take its bytes off the stream before the body is read; as an argument it is
    // evaluated first.
    return TPacket{Type, ReadExactly(Fd, ReadLength(Fd, Deadline), Deadline)};
}

TMqttPeer::~TMqttPeer()
{
    Close();
}

void TMqttPeer::Connack(uint8_t ReturnCode)
{
    Send({0x20, 0x02, 0x00, ReturnCode});
}

void TMqttPeer::Send(const std::vector<uint8_t>& Bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the test program. A partial send counts as a failure too.
    if (send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Bytes.size())) {
        throw std::runtime_error("MQTT peer: send failed");
    }
}

std::optional<TMqttPeer::Clock::time_point> TMqttPeer::WaitForClose(std::chrono::milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    for (;;) {
        pollfd Readable{Fd, POLLIN, 0};
        if (poll(&Readable, 1, RemainingMs(Deadline)) != 1) {
            return std::nullopt;
        }
        uint8_t Dropped[512];
        // An orderly close (0) and an error such as a reset (-1) both count as closed.
        if (recv(Fd, Dropped, sizeof Dropped, 0) <= 0) {
            return Clock::now();
        }
    }
}

void TMqttPeer::Close()
{
    if (Fd >= 0) {
        close(Fd);
        // Makes a second Close, such as the destructor's after the test's own, do nothing, so a
        // descriptor number reused meanwhile is not closed.
        Fd = -1;
    }
}

} // namespace brokertest
