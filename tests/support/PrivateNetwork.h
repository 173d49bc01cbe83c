#pragma once

// Moves this process, and every process it starts afterwards, into a network namespace of its
// own whose only interface is loopback, brought up: the address the shipped Plonder has compiled
// in, localhost port 4223, is then the test's own and clashes with no other test and no daemon
// on the machine. X clients still reach Xvfb through the display's socket file.

#include "tests/support/Needs.h"
#include "tests/support/UserNamespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace privatenet {

inline std::string Enter()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        }
    } else {
        // Without root, a user namespace of our own grants the right to make the network one.
        const uid_t Uid = getuid();
        const gid_t Gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return std::string("not root, and unshare(CLONE_NEWUSER | CLONE_NEWNET) failed: ") + std::strerror(errno);
        }
        if (std::string Failed = userns::MapUser(Uid, Gid, 0, 0); !Failed.empty()) {
            return Failed;
        }
    }
    const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq Request{};
    std::strncpy(Request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool Up =
        Fd >= 0 && ioctl(Fd, SIOCGIFFLAGS, &Request) == 0 &&
        (Request.ifr_flags = static_cast<short>(Request.ifr_flags | IFF_UP), ioctl(Fd, SIOCSIFFLAGS, &Request) == 0);
    const int Error = errno;
    if (Fd >= 0) {
        close(Fd);
    }
    return Up ? std::string() : std::string("could not bring up lo: ") + std::strerror(Error);
}

} // namespace privatenet

// Enters the namespace on the first call, while the test program has no other thread yet, and
// returns why that was not possible, or "" once inside. Later calls return the first answer.
inline const std::string& EnterPrivateNetwork()
{
    static const std::string WhyNot = privatenet::Enter();
    return WhyNot;
}

// For a fixture's SetUp: without a namespace the test fails under CI=true and skips elsewhere,
// with the reason (tests/support/Needs.h).
#define PLONDER_REQUIRE_PRIVATE_NETWORK()                                                                              \
    PLONDER_NEEDS("a private network namespace for port 4223 (root, or user namespaces)", EnterPrivateNetwork())
