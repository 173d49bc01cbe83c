#include "BoundedConnect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace deviceaccess::detail {

namespace {

// Waits until Fd shows Events, the deadline passes (ETIMEDOUT) or the attempt is cancelled
// (ECANCELED). 0 when Fd is ready.
int WaitFor(int Fd, short Events, TConnectClock::time_point Deadline, const TConnectCancel& Cancel)
{
    for (;;) {
        const auto Left =
            std::chrono::ceil<std::chrono::milliseconds>(Deadline - TConnectClock::now()).count();
        if (Left <= 0) {
            return ETIMEDOUT;
        }
        pollfd Watched[2] = {{Fd, Events, 0}, {Cancel.Wake != nullptr ? Cancel.Wake->Descriptor() : -1, POLLIN, 0}};
        const int Ready = ::poll(Watched, 2, static_cast<int>(std::min<int64_t>(Left, INT_MAX)));
        if (Ready < 0 && errno != EINTR) {
            return errno;
        }
        if (Ready <= 0) {
            continue;
        }
        if (Watched[1].revents != 0) {
            Cancel.Wake->Clear();
            if (Cancel.Cancelled()) {
                return ECANCELED;
            }
        }
        if (Watched[0].revents != 0) {
            return 0;
        }
    }
}

// One resolution, shared by the thread that makes it and the one that waits for it; whichever
// lets go last frees it, so a waiter that gave up leaves nothing behind.
struct TResolution {
    explicit TResolution(std::string Host_) : Host(std::move(Host_)) {}
    const std::string Host;
    TWakeEvent Done;
    std::mutex Mutex;
    bool Finished = false;
    bool Found = false;
    in_addr Address{};
};

} // namespace

int ResolveIPv4Within(const std::string& Host, TConnectClock::time_point Deadline, const TConnectCancel& Cancel,
                      in_addr& Address)
{
    if (::inet_pton(AF_INET, Host.c_str(), &Address) == 1) {
        return 0;
    }
    // getaddrinfo cannot be given a limit, and a name server that does not answer holds it for
    // its own retries: it runs on a thread of its own, joined when it answers in time and left
    // to finish alone when the deadline or a stop comes first.
    auto Job = std::make_shared<TResolution>(Host);
    std::thread Resolver;
    try {
        Resolver = std::thread([Job] {
            addrinfo Hints{};
            Hints.ai_family = AF_INET;
            Hints.ai_socktype = SOCK_STREAM;
            addrinfo* Found = nullptr;
            const bool Ok = ::getaddrinfo(Job->Host.c_str(), nullptr, &Hints, &Found) == 0 && Found != nullptr;
            {
                std::lock_guard Lock(Job->Mutex);
                if (Ok) {
                    Job->Address = reinterpret_cast<const sockaddr_in*>(Found->ai_addr)->sin_addr;
                    Job->Found = true;
                }
                Job->Finished = true;
            }
            if (Found != nullptr) {
                ::freeaddrinfo(Found);
            }
            Job->Done.Raise();
        });
    } catch (const std::system_error& Error) {
        return Error.code().value();
    }
    for (;;) {
        if (const int Error = WaitFor(Job->Done.Descriptor(), POLLIN, Deadline, Cancel); Error != 0) {
            Resolver.detach();
            return Error;
        }
        bool Found = false;
        {
            std::lock_guard Lock(Job->Mutex);
            if (!Job->Finished) {
                continue;
            }
            Found = Job->Found;
            Address = Job->Address;
        }
        Resolver.join();
        return Found ? 0 : ENOENT;
    }
}

int ConnectWithin(int Fd, const sockaddr_in& Address, TConnectClock::time_point Deadline,
                  const TConnectCancel& Cancel)
{
    if (::connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) == 0) {
        return 0;
    }
    // A signal does not stop a non-blocking connect: it goes on like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
        return errno;
    }
    if (const int Error = WaitFor(Fd, POLLOUT, Deadline, Cancel); Error != 0) {
        return Error;
    }
    int Error = 0;
    socklen_t Length = sizeof(Error);
    if (::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) < 0) {
        return errno;
    }
    return Error;
}

} // namespace deviceaccess::detail
