/*
 * Turns a host name into numeric addresses while the caller stays free to poll. The constructor
 * first tries the host as a numeric address on the calling thread; when it is none, a detached
 * thread asks the resolver. Both sides share one reference-counted state, which Resolve fills
 * under the mutex before it raises the eventfd. Callers wait on Descriptor, check Done, then take
 * Addresses.
 */
#include "mqtt/NameLookup.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

struct TNameLookup::TShared {
    explicit TShared(std::string Host_) : Host(std::move(Host_)) {}
    ~TShared()
    {
        if (Fd >= 0) {
            close(Fd);
        }
    }
    const std::string Host;
    // Stays -1 when eventfd fails, so the destructor closes nothing. Otherwise it is open until
    // both the caller and the thread have let go, so a late write cannot hit a reused descriptor
    // number.
    int Fd = -1;
    std::mutex Mutex;
    bool Finished = false;
    int Code = 0;
    std::vector<TAddress> Found;

    void Resolve(int Flags)
    {
        addrinfo Hints{};
        Hints.ai_family = AF_UNSPEC;
        Hints.ai_socktype = SOCK_STREAM;
        Hints.ai_flags = Flags;
        addrinfo* List = nullptr;
        const int Result = getaddrinfo(Host.c_str(), nullptr, &Hints, &List);
        std::vector<TAddress> Addresses;
        for (const addrinfo* Address = Result == 0 ? List : nullptr; Address != nullptr; Address = Address->ai_next) {
            char Text[NI_MAXHOST];
            if ((Address->ai_family == AF_INET || Address->ai_family == AF_INET6) &&
                std::none_of(Addresses.begin(), Addresses.end(),
                             [&](const TAddress& Known) { return Known.Family == Address->ai_family; }) &&
                getnameinfo(Address->ai_addr, Address->ai_addrlen, Text, sizeof Text, nullptr, 0, NI_NUMERICHOST) ==
                    0) {
                Addresses.push_back({Address->ai_family, Text});
            }
        }
        if (List != nullptr) {
            freeaddrinfo(List);
        }
        {
            // Results and Finished change under one lock and before the write, so a caller woken
            // by the eventfd finds Done true.
            std::lock_guard<std::mutex> Lock(Mutex);
            Code = Result;
            Found = std::move(Addresses);
            Finished = true;
        }
        const uint64_t One = 1;
        (void)!write(Fd, &One, sizeof One);
    }
};

TNameLookup::TNameLookup(const std::string& Host) : Shared(std::make_shared<TShared>(Host))
{
    Shared->Fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Shared->Fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot make an eventfd");
    }
    // An address is no name: no name server is asked.
    Shared->Resolve(AI_NUMERICHOST);
    if (Shared->Code != EAI_NONAME) {
        return;
    }
    {
        std::lock_guard<std::mutex> Lock(Shared->Mutex);
        Shared->Finished = false;
    }
    // The numeric attempt already raised the eventfd. It is drained before the thread starts:
    // later, this read could swallow the thread's own wake-up.
    uint64_t Value = 0;
    (void)!read(Shared->Fd, &Value, sizeof Value);
    // The thread holds the shared state, so that a lookup given up on ends alone.
    std::thread([Shared = Shared] { Shared->Resolve(0); }).detach();
}

TNameLookup::~TNameLookup() = default;

int TNameLookup::Descriptor() const
{
    return Shared->Fd;
}

bool TNameLookup::Done() const
{
    std::lock_guard<std::mutex> Lock(Shared->Mutex);
    return Shared->Finished;
}

std::vector<TNameLookup::TAddress> TNameLookup::Addresses(std::string& Why) const
{
    std::lock_guard<std::mutex> Lock(Shared->Mutex);
    const std::string& Host = Shared->Host;
    // Before Done, Code may still be the EAI_NONAME of the numeric attempt, so an early call would
    // report an unknown name. On success Why is left untouched.
    if (Shared->Code == EAI_NONAME) {
        Why = "the name server does not know " + Host;
    } else if (Shared->Code == EAI_AGAIN) {
        Why = "the name server could not look up " + Host + " now (" + gai_strerror(Shared->Code) + ")";
    } else if (Shared->Code != 0) {
        Why = "cannot look up " + Host + ": " + gai_strerror(Shared->Code);
    } else if (Shared->Found.empty()) {
        Why = "the name server has no IPv4 or IPv6 address for " + Host;
    }
    return Shared->Found;
}
