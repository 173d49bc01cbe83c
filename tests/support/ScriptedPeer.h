#pragma once

// A TCP peer that a test scripts byte by byte: it listens on a free loopback port, accepts
// clients, and reads and writes exactly what the test says, so exact bytes and exact timing
// can be checked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

inline sockaddr_in LoopbackAddress(uint16_t Port)
{
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Port);
    return Address;
}

class TPeerClient {
public:
    explicit TPeerClient(int Fd_) : Fd(Fd_) {}
    TPeerClient(const TPeerClient&) = delete;
    TPeerClient& operator=(const TPeerClient&) = delete;
    ~TPeerClient() { Close(); }

    // Reads exactly Count bytes; throws when they do not come within TimeoutMs.
    std::vector<uint8_t> Read(size_t Count, int TimeoutMs = 5000)
    {
        std::vector<uint8_t> Result;
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (Result.size() < Count) {
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
            pollfd P{Fd, POLLIN, 0};
            if (Left <= 0 || ::poll(&P, 1, static_cast<int>(Left)) <= 0) {
                throw std::runtime_error("peer: timed out after " + std::to_string(Result.size()) + " of " + std::to_string(Count) + " bytes");
            }
            uint8_t Buffer[4096];
            const ssize_t Got = ::recv(Fd, Buffer, std::min(sizeof(Buffer), Count - Result.size()), 0);
            if (Got <= 0) {
                throw std::runtime_error("peer: connection ended after " + std::to_string(Result.size()) + " bytes");
            }
            Result.insert(Result.end(), Buffer, Buffer + Got);
        }
        return Result;
    }

    // Reads one whole packet, framed by its length byte.
    std::vector<uint8_t> ReadPacket(int TimeoutMs = 5000)
    {
        auto Header = Read(8, TimeoutMs);
        if (Header[4] > 8) {
            auto Payload = Read(Header[4] - 8u, TimeoutMs);
            Header.insert(Header.end(), Payload.begin(), Payload.end());
        }
        return Header;
    }

    // True when nothing arrives within Ms.
    bool Silent(int Ms)
    {
        pollfd P{Fd, POLLIN, 0};
        return ::poll(&P, 1, Ms) == 0;
    }

    // True when the other side has closed (end of stream) within Ms.
    bool SeesEnd(int Ms)
    {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
        while (std::chrono::steady_clock::now() < Deadline) {
            pollfd P{Fd, POLLIN, 0};
            if (::poll(&P, 1, 10) > 0) {
                uint8_t Byte;
                const ssize_t Got = ::recv(Fd, &Byte, 1, 0);
                if (Got <= 0) {
                    return true;
                }
            }
        }
        return false;
    }

    void Write(const std::vector<uint8_t>& Bytes)
    {
        size_t Sent = 0;
        while (Sent < Bytes.size()) {
            const ssize_t Done = ::send(Fd, Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
            if (Done <= 0) {
                throw std::runtime_error("peer: send failed");
            }
            Sent += static_cast<size_t>(Done);
        }
    }

    // Answers Request with the same UID, function ID and sequence number.
    void Respond(const std::vector<uint8_t>& Request, const std::vector<uint8_t>& Payload, uint8_t ErrorCode = 0)
    {
        std::vector<uint8_t> Response(Request.begin(), Request.begin() + 8);
        Response[4] = static_cast<uint8_t>(8 + Payload.size());
        Response[6] = static_cast<uint8_t>(Request[6] & 0xF0);
        Response[7] = static_cast<uint8_t>(ErrorCode << 6);
        Response.insert(Response.end(), Payload.begin(), Payload.end());
        Write(Response);
    }

    void Close()
    {
        if (Fd >= 0) {
            ::close(Fd);
            Fd = -1;
        }
    }

    // Closes with a reset instead of an orderly end of stream.
    void Reset()
    {
        if (Fd >= 0) {
            linger Linger{1, 0};
            ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
            Close();
        }
    }

    int Descriptor() const { return Fd; }

private:
    int Fd;
};

class TScriptedPeer {
public:
    TScriptedPeer() { Listen(0); }
    TScriptedPeer(const TScriptedPeer&) = delete;
    TScriptedPeer& operator=(const TScriptedPeer&) = delete;
    ~TScriptedPeer() { StopListening(); }

    uint16_t Port() const { return ListenPort; }
    // For a peer that polls the listening socket in a loop of its own.
    int ListenDescriptor() const { return ListenFd; }

    std::unique_ptr<TPeerClient> Accept(int TimeoutMs = 5000)
    {
        pollfd P{ListenFd, POLLIN, 0};
        if (::poll(&P, 1, TimeoutMs) <= 0) {
            throw std::runtime_error("peer: no client connected");
        }
        const int Fd = ::accept(ListenFd, nullptr, nullptr);
        if (Fd < 0) {
            throw std::runtime_error("peer: accept failed");
        }
        const int One = 1;
        ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
        return std::make_unique<TPeerClient>(Fd);
    }

    // A daemon going away: nobody listens on the port until Listen is called again.
    void StopListening()
    {
        if (ListenFd >= 0) {
            ::close(ListenFd);
            ListenFd = -1;
        }
    }

    void Listen(uint16_t Port_)
    {
        ListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int One = 1;
        ::setsockopt(ListenFd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
        sockaddr_in Address = LoopbackAddress(Port_);
        if (::bind(ListenFd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) < 0 || ::listen(ListenFd, 16) < 0) {
            throw std::runtime_error("peer: cannot listen on port " + std::to_string(Port_));
        }
        socklen_t Length = sizeof(Address);
        ::getsockname(ListenFd, reinterpret_cast<sockaddr*>(&Address), &Length);
        ListenPort = ntohs(Address.sin_port);
    }

private:
    int ListenFd = -1;
    uint16_t ListenPort = 0;
};

// A client socket connected to Port on loopback, with TCP_NODELAY; throws when nothing listens.
inline int ConnectLoopback(uint16_t Port)
{
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
    const sockaddr_in Address = LoopbackAddress(Port);
    if (::connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) < 0) {
        ::close(Fd);
        throw std::runtime_error("peer: cannot connect to port " + std::to_string(Port));
    }
    return Fd;
}

// A loopback port on which nothing listens (bound, then released).
inline uint16_t UnusedPort()
{
    TScriptedPeer Peer;
    return Peer.Port();
}
