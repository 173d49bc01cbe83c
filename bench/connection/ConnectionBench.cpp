// The library against raw sockets over loopback, measured side by side in one run. Each pair is
// measured in alternating rounds, library then raw then library again, and compared by the
// median of its rounds, so that drift of the shared machine falls on both alike:
//  - a request with response through TDevice::SendRequest vs. a raw blocking ping-pong;
//  - requests without response vs. raw send calls of the same packets;
//  - callbacks delivered to a handler from a flooding peer vs. a raw loop that receives, frames
//    and hands each packet to a second thread through a mutex + condition variable queue.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/connection/PacketFramer.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "tests/support/ScriptedPeer.h"

using deviceaccess::TByteArray;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;
using deviceaccess::detail::TPacketFramer;

namespace {

// Answers every packet that expects a response with its header and one payload byte; reads and
// drops the rest. Runs until the client closes.
void EchoPeer(TPeerClient& Client)
{
    TPacketFramer Framer;
    uint8_t Buffer[65536];
    for (;;) {
        const ssize_t Got = ::recv(Client.Descriptor(), Buffer, sizeof(Buffer), 0);
        if (Got <= 0) {
            return;
        }
        TByteArray Out;
        Framer.Feed(Buffer, static_cast<size_t>(Got), [&](TByteArray Packet) {
            if (Packet[6] & 0x08) {
                Out.insert(Out.end(), Packet.begin(), Packet.begin() + 8);
                Out[Out.size() - 4] = 9;
                Out[Out.size() - 2] &= 0xF0;
                Out.push_back(0x5A);
            }
        });
        if (!Out.empty()) {
            Client.Write(Out);
        }
    }
}

struct TEchoSetup {
    TScriptedPeer Peer;
    std::unique_ptr<TPeerClient> Client;
    std::thread Server;

    void Start(const std::function<void()>& Connect)
    {
        Connect();
        Client = Peer.Accept();
        Server = std::thread([this] { EchoPeer(*Client); });
    }
    void Stop()
    {
        Server.join();
        Client.reset();
    }
};

using Clock = std::chrono::steady_clock;

constexpr int Rounds = 9;

double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

// Runs Subject and Reference in alternating rounds; each returns nanoseconds per operation.
std::pair<double, double> SideBySide(const std::function<double()>& Subject, const std::function<double()>& Reference)
{
    std::vector<double> S, R;
    for (int Round = 0; Round < Rounds; ++Round) {
        S.push_back(Subject());
        R.push_back(Reference());
    }
    return {Median(S), Median(R)};
}

template <typename F>
double NsPerOperation(int Count, F&& Operation)
{
    const auto Start = Clock::now();
    for (int i = 0; i < Count; ++i) {
        Operation();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - Start).count() / Count;
}

void Check(bool Condition)
{
    if (!Condition) {
        std::fprintf(stderr, "benchmark: unexpected result\n");
        std::abort();
    }
}

// A library client and a raw client, each with an echo peer of its own.
struct TClients {
    TEchoSetup DeviceSide;
    TIPConnection IPCon;
    TKippelVexa IO{"b6E", IPCon};
    TEchoSetup RawSide;
    int Fd = -1;

    TClients()
    {
        DeviceSide.Start([this] { IPCon.Connect("127.0.0.1", DeviceSide.Peer.Port()); });
        RawSide.Start([this] { Fd = ConnectLoopback(RawSide.Peer.Port()); });
    }
    ~TClients()
    {
        IPCon.Disconnect();
        DeviceSide.Stop();
        ::close(Fd);
        RawSide.Stop();
    }
};

// ---- request with response ----

std::pair<double, double> RoundTrips()
{
    constexpr int PerRound = 3000;
    TClients Clients;
    const TByteArray Request = {0xB0, 0x84, 0, 0, 9, 2, 0x18, 0, 'a'};
    return SideBySide([&] { return NsPerOperation(PerRound, [&] { Check(Clients.IO.GetPort('a') == 0x5A); }); },
                      [&] {
                          return NsPerOperation(PerRound, [&] {
                              ::send(Clients.Fd, Request.data(), Request.size(), MSG_NOSIGNAL);
                              uint8_t Response[9];
                              size_t Got = 0;
                              while (Got < sizeof(Response)) {
                                  const ssize_t N = ::recv(Clients.Fd, Response + Got, sizeof(Response) - Got, 0);
                                  Check(N > 0);
                                  Got += static_cast<size_t>(N);
                              }
                              Check(Response[8] == 0x5A);
                          });
                      });
}

// ---- requests without response ----

std::pair<double, double> Sends()
{
    constexpr int PerRound = 50000;
    TClients Clients;
    const TByteArray Request = {0xB0, 0x84, 0, 0, 12, 3, 0x10, 0, 'a', 4, 'o', 1};
    return SideBySide(
        [&] { return NsPerOperation(PerRound, [&] { Clients.IO.SetPortConfiguration('a', 0x04, 'o', true); }); },
        [&] {
            return NsPerOperation(
                PerRound, [&] { Check(::send(Clients.Fd, Request.data(), Request.size(), MSG_NOSIGNAL) == 12); });
        });
}

// ---- callbacks from a flooding peer ----

constexpr int FloodCallbacks = 300000;

TByteArray FloodBytes()
{
    const TByteArray One = {0xB0, 0x84, 0, 0, 11, 9, 0, 0, 'a', 1, 1};
    TByteArray All;
    All.reserve(One.size() * FloodCallbacks);
    for (int i = 0; i < FloodCallbacks; ++i) {
        All.insert(All.end(), One.begin(), One.end());
    }
    return All;
}

// Callbacks the library dropped because its callback queue was full, over all rounds.
uint64_t DroppedCallbacks = 0;

// Nanoseconds per callback delivered to the handler. A handler that falls behind the receive
// thread by more than the callback queue's limit loses the oldest queued callbacks; the round
// then ends once each callback was delivered or dropped, seen within 10 ms.
double LibraryCallbacks(const TByteArray& Flood)
{
    TScriptedPeer Peer;
    TIPConnection IPCon;
    TKippelVexa IO("b6E", IPCon);
    std::atomic<int> Count{0};
    std::mutex DoneMutex;
    std::condition_variable Done;
    IO.OnInterrupt([&](TKippelVexa*, char, uint8_t, uint8_t) {
        if (++Count == FloodCallbacks) {
            std::lock_guard Lock(DoneMutex);
            Done.notify_all();
        }
    });
    IPCon.Connect("127.0.0.1", Peer.Port());
    auto Client = Peer.Accept();
    const auto Start = Clock::now();
    std::thread Sender([&] { Client->Write(Flood); });
    {
        std::unique_lock Lock(DoneMutex);
        while (!Done.wait_for(Lock, std::chrono::milliseconds(10), [&] {
            return Count.load() + static_cast<int64_t>(IPCon.GetDroppedCallbacks()) >= FloodCallbacks;
        })) {
        }
    }
    const double Ns = std::chrono::duration<double, std::nano>(Clock::now() - Start).count() / Count.load();
    DroppedCallbacks += IPCon.GetDroppedCallbacks();
    Sender.join();
    IPCon.Disconnect();
    return Ns;
}

double RawCallbackLoop(const TByteArray& Flood)
{
    TScriptedPeer Peer;
    const int Fd = ConnectLoopback(Peer.Port());
    auto Client = Peer.Accept();
    std::mutex Mutex;
    std::condition_variable Ready;
    std::deque<TByteArray> Queue;
    const auto Start = Clock::now();
    std::thread Sender([&] { Client->Write(Flood); });
    std::thread Consumer([&] {
        int Count = 0;
        while (Count < FloodCallbacks) {
            std::unique_lock Lock(Mutex);
            Ready.wait(Lock, [&] { return !Queue.empty(); });
            TByteArray Packet = std::move(Queue.front());
            Queue.pop_front();
            Lock.unlock();
            Check(Packet[8] == 'a');
            ++Count;
        }
    });
    TPacketFramer Framer;
    uint8_t Buffer[8192];
    size_t Received = 0;
    while (Received < Flood.size()) {
        const ssize_t Got = ::recv(Fd, Buffer, sizeof(Buffer), 0);
        Check(Got > 0);
        Received += static_cast<size_t>(Got);
        Framer.Feed(Buffer, static_cast<size_t>(Got), [&](TByteArray Packet) {
            {
                std::lock_guard Lock(Mutex);
                Queue.push_back(std::move(Packet));
            }
            Ready.notify_one();
        });
    }
    Consumer.join();
    const double Ns = std::chrono::duration<double, std::nano>(Clock::now() - Start).count() / FloodCallbacks;
    Sender.join();
    ::close(Fd);
    return Ns;
}

} // namespace

int main()
{
    const auto [DeviceTrip, RawTrip] = RoundTrips();
    std::printf("round trip: library %.0f ns, raw %.0f ns: library / raw = %.2f (target <= 1.40)\n", DeviceTrip,
                RawTrip, DeviceTrip / RawTrip);
    const auto [DeviceSend, RawSend] = Sends();
    std::printf("requests without response: library %.0f/s, raw %.0f/s: library / raw = %.2f (target >= 0.80)\n",
                1e9 / DeviceSend, 1e9 / RawSend, RawSend / DeviceSend);
    const TByteArray Flood = FloodBytes();
    const auto [Library, Raw] =
        SideBySide([&] { return LibraryCallbacks(Flood); }, [&] { return RawCallbackLoop(Flood); });
    std::printf("callbacks: library %.0f/s, raw loop %.0f/s: library / raw = %.2f (target >= 0.50, and >= 1000000/s)\n",
                1e9 / Library, 1e9 / Raw, Raw / Library);
    std::printf("callbacks dropped by the library's full callback queue: %llu of %d\n",
                static_cast<unsigned long long>(DroppedCallbacks), FloodCallbacks * Rounds);
    return 0;
}
