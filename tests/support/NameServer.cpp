/*
 * Answers DNS queries over UDP from a thread of its own, each after a set delay. Start redirects
 * the resolver configuration, binds the socket and launches the thread, in that order; the
 * destructor undoes whatever part of this was reached. The thread parses each query, queues a
 * reply with its due time and sleeps in poll until the next query, the next due reply or a
 * wake-up. Only the query counter and the wake-up descriptor carry signals between the thread and
 * the test.
 */
#include "tests/support/NameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t TYPE_A = 1;

// The question's name in dotted form, lower case, and the offset after its type and class; an
// empty name when the query is not one this server reads (compression, a short packet).
std::string QuestionName(const std::vector<uint8_t>& Query, size_t& End, uint16_t& Type)
{
    std::string Name;
    // The question follows the fixed 12-byte DNS header.
    size_t At = 12;
    while (At < Query.size() && Query[At] != 0) {
        const size_t Length = Query[At];
        // A label holds at most 63 bytes; larger values have the top bits that mark a compression
        // pointer. The second test keeps the label inside the packet.
        if (Length > 63 || At + 1 + Length > Query.size()) {
            return "";
        }
        if (!Name.empty()) {
            Name += '.';
        }
        for (size_t i = 0; i < Length; ++i) {
            Name += static_cast<char>(std::tolower(Query[At + 1 + i]));
        }
        At += 1 + Length;
    }
    // Needs the closing zero byte, two bytes of type and two of class. For "ab.c" the zero is at
    // 12 + 3 + 2 = 17, so the packet must have 22 bytes and End becomes 22. This also catches a
    // name that ran off the packet's end.
    if (At + 5 > Query.size()) {
        return "";
    }
    Type = static_cast<uint16_t>(Query[At + 1] << 8 | Query[At + 2]);
    End = At + 5;
    return Name;
}

} // namespace

TScriptedNameServer::TScriptedNameServer(std::string Name_, std::optional<std::chrono::milliseconds> Delay_)
    : Name(std::move(Name_)), Delay(Delay_)
{
}

TScriptedNameServer::~TScriptedNameServer()
{
    // The thread exists only if Start got through all its steps.
    if (Thread.joinable()) {
        const uint64_t One = 1;
        (void)!write(WakeFd, &One, sizeof One);
        // The thread polls both descriptors, so it must have ended before they are closed.
        Thread.join();
    }
    for (const int Descriptor : {Fd, WakeFd}) {
        if (Descriptor >= 0) {
            close(Descriptor);
        }
    }
    if (Mounted) {
        umount2("/etc/resolv.conf", MNT_DETACH);
    }
}

std::string TScriptedNameServer::Start()
{
    const std::string ConfPath = Scratch.Path + "/resolv.conf";
    {
        // The inner block closes the stream, so the text is flushed to the file before the mount
        // puts it in place.
        std::ofstream Conf(ConfPath);
        Conf << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    }
    if (mount(ConfPath.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("cannot mount a resolv.conf of its own: ") + std::strerror(errno);
    }
    // Noted at once, so that the destructor removes the mount even when a later step fails.
    Mounted = true;
    Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(53);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Fd < 0 || bind(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) != 0) {
        return std::string("cannot bind 127.0.0.1:53: ") + std::strerror(errno);
    }
    WakeFd = eventfd(0, EFD_CLOEXEC);
    if (WakeFd < 0) {
        return std::string("cannot make an eventfd: ") + std::strerror(errno);
    }
    // Comes last, so the thread starts with both descriptors already set.
    Thread = std::thread([this] { Serve(); });
    return "";
}

void TScriptedNameServer::Serve()
{
    struct TAnswer {
        Clock::time_point Due;
        std::vector<uint8_t> Bytes;
        sockaddr_in To;
    };
    // Local to the thread, so it needs no lock.
    std::vector<TAnswer> Pending;
    for (;;) {
        // With nothing queued, poll waits without limit.
        int Wait = -1;
        if (!Pending.empty()) {
            const auto Next = std::min_element(Pending.begin(), Pending.end(),
                                               [](const TAnswer& A, const TAnswer& B) { return A.Due < B.Due; });
            // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the reply is due;
            // held at 0 or more, since a negative time-out would mean no limit.
            Wait = static_cast<int>(std::max<int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(Next->Due - Clock::now()).count()));
        }
        pollfd Fds[2] = {{Fd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        if (poll(Fds, 2, Wait) < 0 && errno != EINTR) {
            return;
        }
        // Checked before any query: replies still queued are dropped when the server shuts down.
        if (Fds[1].revents != 0) {
            return;
        }
        if (Fds[0].revents != 0) {
            std::vector<uint8_t> Query(512);
            sockaddr_in From{};
            socklen_t FromLength = sizeof(From);
            const ssize_t Length =
                recvfrom(Fd, Query.data(), Query.size(), 0, reinterpret_cast<sockaddr*>(&From), &FromLength);
            // Leaves out a failed receive (-1) as well as packets too short for a header.
            if (Length >= 12) {
                Query.resize(static_cast<size_t>(Length));
                size_t End = 0;
                uint16_t Type = 0;
                const std::string Asked = QuestionName(Query, End, Type);
                // Asked is in lower case without a final dot, so Name matches only if it was given
                // the same way.
                const bool Known = !Asked.empty() && Asked == Name;
                if (Known && Type == TYPE_A) {
                    // Counted even when no reply will be sent, so a test can see that a silent
                    // server was asked.
                    ++NameQueries;
                }
                if (Delay && !Asked.empty()) {
                    // The header and question as asked, flagged as a response; one A record for
                    // the name, nothing (no such name) for any other.
                    std::vector<uint8_t> Reply(Query.begin(), Query.begin() + static_cast<std::ptrdiff_t>(End));
                    // Sets the response bit and keeps the query's "recursion desired" bit.
                    Reply[2] = static_cast<uint8_t>(0x80 | (Query[2] & 0x01));
                    // The high bit says recursion is available; the low bits are the result code,
                    // 0 for success or 3 for no such name.
                    Reply[3] = static_cast<uint8_t>(0x80 | (Known ? 0 : 3));
                    Reply[4] = 0;
                    Reply[5] = 1;
                    const bool Answered = Known && Type == TYPE_A;
                    Reply[6] = 0;
                    Reply[7] = Answered ? 1 : 0;
                    // Clears the authority and additional counts: the copy stops after the
                    // question, so a record the query carried behind it, such as EDNS options, is
                    // no longer there.
                    std::fill(Reply.begin() + 8, Reply.begin() + 12, 0);
                    if (Answered) {
                        // The name is a pointer to offset 12, where the question holds it; then
                        // type A, class IN, a lifetime of 0 so that caches do not keep it, and
                        // four bytes of address.
                        const uint8_t Record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
                        Reply.insert(Reply.end(), std::begin(Record), std::end(Record));
                    }
                    Pending.push_back({Clock::now() + *Delay, std::move(Reply), From});
                }
            }
        }
        // Taken after the query was queued, so a reply with a delay of 0 goes out in this same
        // pass.
        const auto Now = Clock::now();
        for (auto It = Pending.begin(); It != Pending.end();) {
            if (It->Due <= Now) {
                (void)!sendto(Fd, It->Bytes.data(), It->Bytes.size(), 0, reinterpret_cast<const sockaddr*>(&It->To),
                              sizeof(It->To));
                It = Pending.erase(It);
            } else {
                ++It;
            }
        }
    }
}
