/*
 * Opens TCP sockets on the loopback address for both ends of a test connection. Clients go through
 * TryConnectLoopback, listeners bind the same kind of address and read back the port they got.
 * Descriptors returned by the connect and accept functions belong to the caller, while each
 * listener closes its own.
 */
#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

// Switches off Nagle's algorithm, so a small packet goes out at once instead of waiting for
// earlier data to be acknowledged.
void NoDelay(int Fd)
{
    const int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
}

} // namespace

sockaddr_in LoopbackAddress(uint16_t Port)
{
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Port);
    return Address;
}

int TryConnectLoopback(uint16_t Port)
{
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    NoDelay(Fd);
    const sockaddr_in Address = LoopbackAddress(Port);
    if (::connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) < 0) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

int ConnectLoopback(uint16_t Port)
{
    const int Fd = TryConnectLoopback(Port);
    if (Fd < 0) {
        throw std::runtime_error("cannot connect to port " + std::to_string(Port));
    }
    return Fd;
}

int TLoopbackListener::AcceptDescriptor(int TimeoutMs)
{
    pollfd P{ListenFd, POLLIN, 0};
    // accept4 alone could block without limit; poll puts the time-out on it.
    if (::poll(&P, 1, TimeoutMs) <= 0) {
        throw std::runtime_error("no client connected to port " + std::to_string(ListenPort));
    }
    const int Fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0) {
        throw std::runtime_error("accept failed");
    }
    NoDelay(Fd);
    return Fd;
}

void TLoopbackListener::StopListening()
{
    if (ListenFd >= 0) {
        ::close(ListenFd);
        // The -1 makes a second call, or the destructor after this one, do nothing rather than
        // close a number that may by then belong to another descriptor.
        ListenFd = -1;
    }
}

// When already listening, call StopListening first, since ListenFd is overwritten here.
void TLoopbackListener::Listen(uint16_t Port)
{
    ListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Allows binding a port again while connections of an earlier listener linger in TIME_WAIT, as
    // after StopListening and Listen on the same port.
    const int One = 1;
    ::setsockopt(ListenFd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
    sockaddr_in Address = LoopbackAddress(Port);
    if (::bind(ListenFd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) < 0 || ::listen(ListenFd, 16) < 0) {
        ::close(ListenFd);
        ListenFd = -1;
        throw std::runtime_error("cannot listen on port " + std::to_string(Port));
    }
    // For port 0 the kernel chooses the port at bind, so the real number has to be asked for.
    socklen_t Length = sizeof(Address);
    ::getsockname(ListenFd, reinterpret_cast<sockaddr*>(&Address), &Length);
    ListenPort = ntohs(Address.sin_port);
}

TFullListener::TFullListener(uint16_t Port)
{
    ListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int One = 1;
    ::setsockopt(ListenFd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
    sockaddr_in Address = LoopbackAddress(Port);
    socklen_t Length = sizeof(Address);
    if (::bind(ListenFd, reinterpret_cast<sockaddr*>(&Address), Length) < 0 || ::listen(ListenFd, 0) < 0) {
        ::close(ListenFd);
        throw std::runtime_error("cannot listen on port " + std::to_string(Port));
    }
    ::getsockname(ListenFd, reinterpret_cast<sockaddr*>(&Address), &Length);
    ListenPort = ntohs(Address.sin_port);
    // The kernel completes this connect by itself, without an accept, so the constructor does not
    // wait on anyone.
    Waiting = ConnectLoopback(ListenPort);
}

TFullListener::~TFullListener()
{
    ::close(Waiting);
    ::close(ListenFd);
}

uint16_t UnusedPort()
{
    // The listener is destroyed on return, after its port has been read, which frees the port.
    // Nothing reserves it afterwards.
    TLoopbackListener Listener;
    return Listener.Port();
}
