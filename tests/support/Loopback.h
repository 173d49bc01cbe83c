#pragma once

#include <netinet/in.h>

#include <cstdint>

// The loopback address with Port.
sockaddr_in LoopbackAddress(uint16_t Port);

// A client socket connected to Port on loopback, with TCP_NODELAY; -1 when nothing listens.
int TryConnectLoopback(uint16_t Port);
// The same, throwing when nothing listens.
int ConnectLoopback(uint16_t Port);

// A listening socket on a loopback port: a free one it picks itself, or one that is asked for.
class TLoopbackListener {
public:
    explicit TLoopbackListener(uint16_t Port = 0) { Listen(Port); }
    ~TLoopbackListener() { StopListening(); }
    TLoopbackListener(const TLoopbackListener&) = delete;
    TLoopbackListener& operator=(const TLoopbackListener&) = delete;

    uint16_t Port() const { return ListenPort; }
    int ListenDescriptor() const { return ListenFd; }

    // The next client's socket, with TCP_NODELAY; throws when none comes within TimeoutMs.
    int AcceptDescriptor(int TimeoutMs);
    // A daemon going away: nobody listens on the port until Listen is called again.
    void StopListening();
    void Listen(uint16_t Port);

private:
    int ListenFd = -1;
    uint16_t ListenPort = 0;
};

// A listener that answers no connect, as a host that went away: its listen backlog of 0 holds one
// connection, and one that nobody accepts fills it, so the kernel drops every further SYN. Each
// accept on ListenDescriptor makes room for one more. On the given port, or a free one.
class TFullListener {
public:
    explicit TFullListener(uint16_t Port = 0);
    ~TFullListener();
    TFullListener(const TFullListener&) = delete;
    TFullListener& operator=(const TFullListener&) = delete;

    uint16_t Port() const { return ListenPort; }
    int ListenDescriptor() const { return ListenFd; }

private:
    int ListenFd = -1;
    int Waiting = -1;
    uint16_t ListenPort = 0;
};

// A loopback port on which nothing listens (bound, then released).
uint16_t UnusedPort();
