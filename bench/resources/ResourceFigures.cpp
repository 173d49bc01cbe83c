// Measures what a running connection holds: resident memory and threads after start-up and after
// 10,000 switching requests, and threads and descriptors after 1,000 connect/disconnect cycles
// and after 200 automatic reconnects. Prints the figures and fails when something leaked or grew.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "tests/support/EventLog.h"
#include "tests/support/ScriptedPeer.h"

using deviceaccess::ENotConnectedException;
using deviceaccess::IPCON_CONNECTION_STATE_CONNECTED;
using deviceaccess::IPCON_CONNECT_REASON_AUTO_RECONNECT;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

namespace {

long ResidentKiB()
{
    return ResidentBytes() / 1024;
}

// A daemon stand-in on one thread: reads and discards whatever its clients send, or, when told
// to, closes every client as soon as it is accepted.
class TDrainingPeer {
public:
    TDrainingPeer() : Thread([this] { Run(); }) {}

    // Run touches Clients without a lock, so the descriptors are closed only after the join. Run
    // looks at Stop at least every 20 ms, which bounds the wait.
    ~TDrainingPeer()
    {
        Stop.store(true);
        Thread.join();
        for (const int Fd : Clients) {
            ::close(Fd);
        }
    }

    // Applies to connections accepted from now on; clients already in the list stay open.
    void CloseOnAccept(bool Value) { Closing.store(Value); }
    uint16_t GetPort() const { return Listener.Port(); }

private:
    void Run()
    {
        std::vector<uint8_t> Buffer(65536);
        while (!Stop.load()) {
            // Rebuilt each round, since the clients change: entry 0 is the listening socket, the
            // clients follow from 1.
            std::vector<pollfd> Polled{{Listener.ListenDescriptor(), POLLIN, 0}};
            for (const int Fd : Clients) {
                Polled.push_back({Fd, POLLIN, 0});
            }
            // The timeout lets the loop see Stop when nobody sends. A failed poll counts as
            // nothing ready.
            if (::poll(Polled.data(), Polled.size(), 20) <= 0) {
                continue;
            }
            std::vector<int> Gone;
            for (size_t i = 1; i < Polled.size(); ++i) {
                // Any event counts, not just POLLIN: a hang-up or an error also leads to recv,
                // whose 0 or -1 marks the client as gone.
                if (Polled[i].revents != 0 && ::recv(Polled[i].fd, Buffer.data(), Buffer.size(), 0) <= 0) {
                    Gone.push_back(Polled[i].fd);
                }
            }
            // The closed clients leave the list before accept4 below, which may hand out the same
            // descriptor number again.
            for (const int Fd : Gone) {
                ::close(Fd);
                Clients.erase(std::find(Clients.begin(), Clients.end(), Fd));
            }
            if (Polled[0].revents != 0) {
                const int Fd = ::accept4(Listener.ListenDescriptor(), nullptr, nullptr, SOCK_CLOEXEC);
                if (Fd >= 0 && Closing.load()) {
                    ::close(Fd);
                } else if (Fd >= 0) {
                    Clients.push_back(Fd);
                }
            }
        }
    }

    TScriptedPeer Listener;
    std::vector<int> Clients;
    std::atomic<bool> Stop{false};
    std::atomic<bool> Closing{false};
    // Declared last, so that the members Run uses are constructed before the thread starts.
    std::thread Thread;
};

// Threads and sockets may go a little after the call that ends them, so the counts are polled
// every 10 ms for up to 10 s. Both must match exactly in one look: too few fails as well as too
// many.
bool Settles(int Threads, int Descriptors)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < Deadline) {
        if (ThreadCount() == Threads && DescriptorCount() == Descriptors) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// Each part keeps its connection in a block of its own, so that it is destroyed before Settles
// compares with the baseline. A failure only clears Ok; the later parts still run, and the exit
// code tells at the end.
int main()
{
    bool Ok = true;
    TDrainingPeer Peer;
    // Taken once the peer runs, so its thread and listening socket are in the baseline. The peer
    // lives in this process, so a connection it keeps counts with both its ends: two descriptors.
    const int BaseThreads = ThreadCount();
    const int BaseDescriptors = DescriptorCount();
    std::printf("baseline (main thread and the peer's thread, peer's listening socket): %d threads, %d descriptors, "
                "%ld KiB resident\n",
                BaseThreads, BaseDescriptors, ResidentKiB());

    {
        TIPConnection IPCon;
        TKippelVexa IO("b6E", IPCon);
        IPCon.Connect("127.0.0.1", Peer.GetPort());
        // Taken after Connect, so that the growth below is that of the requests alone.
        const long StartKiB = ResidentKiB();
        const int StartThreads = ThreadCount();
        std::printf("after start-up: %d threads, %ld KiB resident\n", StartThreads, StartKiB);
        for (int i = 0; i < 10000; ++i) {
            // The requests repeat every 24 rounds. For example, i = 9 gives port 'b', mask 0x02
            // and true; port 'a' gets the even bits, port 'b' the odd ones.
            IO.SetPortConfiguration(static_cast<char>('a' + i % 2), static_cast<uint8_t>(1u << (i % 8)), 'o',
                                    i % 3 == 0);
        }
        const long AfterKiB = ResidentKiB();
        const int AfterThreads = ThreadCount();
        std::printf("after 10000 switching requests: %d threads, %ld KiB resident (%+ld KiB)\n", AfterThreads, AfterKiB,
                    AfterKiB - StartKiB);
        // The thread count must not change at all. Memory may grow by less than 4096 KiB, about
        // 419 bytes a request.
        Ok = Ok && AfterThreads == StartThreads && AfterKiB - StartKiB < 4096;
        IPCon.Disconnect();
    }
    if (!Settles(BaseThreads, BaseDescriptors)) {
        std::printf("LEAK after the switching run: %d threads, %d descriptors\n", ThreadCount(), DescriptorCount());
        Ok = false;
    }

    {
        // One object goes through all the cycles, so what a single Connect leaves behind would add
        // up a thousandfold.
        TIPConnection IPCon;
        int PeakThreads = 0;
        for (int i = 0; i < 1000; ++i) {
            IPCon.Connect("127.0.0.1", Peer.GetPort());
            PeakThreads = std::max(PeakThreads, ThreadCount());
            IPCon.Disconnect();
        }
        // Only figures: IPCon still exists here, and the peer may not have closed its last end
        // yet. The check after the block decides.
        std::printf(
            "after 1000 connect/disconnect cycles: %d threads, %d descriptors (at most %d threads while connected)\n",
            ThreadCount(), DescriptorCount(), PeakThreads);
    }
    if (!Settles(BaseThreads, BaseDescriptors)) {
        std::printf("LEAK after connect/disconnect cycles: %d threads, %d descriptors\n", ThreadCount(),
                    DescriptorCount());
        Ok = false;
    }

    {
        TIPConnection IPCon;
        TEventLog Log;
        std::atomic<int> Reconnects{0};
        std::mutex Mutex;
        std::condition_variable Done;
        IPCon.OnConnected([&](TIPConnection*, uint8_t Reason) {
            // The connection made by Connect itself is not counted. Comparing with exactly 200
            // runs the branch once, even if another reconnect follows.
            if (Reason == IPCON_CONNECT_REASON_AUTO_RECONNECT && ++Reconnects == 200) {
                Peer.CloseOnAccept(false);
                // The count changes outside the mutex. Taking it before notifying keeps the
                // notification from falling between the waiter's look at the count and its sleep,
                // where it would be lost.
                std::lock_guard Lock(Mutex);
                Done.notify_all();
            }
        });
        // Set before Connect, so that the very first connection is closed too and the reconnects
        // begin.
        Peer.CloseOnAccept(true);
        IPCon.Connect("127.0.0.1", Peer.GetPort());
        std::unique_lock Lock(Mutex);
        // The predicate also covers a count that reached 200 before the wait began or has already
        // passed it.
        if (!Done.wait_for(Lock, std::chrono::seconds(120), [&] { return Reconnects.load() >= 200; })) {
            std::printf("only %d automatic reconnects within 120 s\n", Reconnects.load());
            Ok = false;
        }
        // After a timeout the 200th reconnect may still come, and its callback needs the mutex.
        Lock.unlock();
        // The peer may have closed one more connection before it was told to stop: wait for the
        // connection that stays (three threads and the two ends of one socket more than before).
        const bool Settled = Settles(BaseThreads + 3, BaseDescriptors + 2);
        const bool Connected = IPCon.GetConnectionState() == IPCON_CONNECTION_STATE_CONNECTED;
        std::printf("after 200 automatic reconnects, %s: %d threads, %d descriptors\n",
                    Connected ? "still connected" : "NOT connected", ThreadCount(), DescriptorCount());
        if (!Settled || !Connected) {
            std::printf("expected one connection: %d threads, %d descriptors\n", BaseThreads + 3, BaseDescriptors + 2);
            Ok = false;
        }
        // If the connection is down after all, the exception counts as a failure and the leak
        // check below still runs.
        try {
            IPCon.Disconnect();
        } catch (const ENotConnectedException& Error) {
            std::printf("the disconnect after the reconnects raised: %s\n", Error.what());
            Ok = false;
        }
    }
    if (!Settles(BaseThreads, BaseDescriptors)) {
        std::printf("LEAK after automatic reconnects: %d threads, %d descriptors\n", ThreadCount(), DescriptorCount());
        Ok = false;
    }
    std::printf("after all connections are gone: %d threads, %d descriptors, %ld KiB resident\n", ThreadCount(),
                DescriptorCount(), ResidentKiB());
    std::printf("%s\n", Ok ? "resources: bounded" : "resources: NOT bounded");
    return Ok ? 0 : 1;
}
