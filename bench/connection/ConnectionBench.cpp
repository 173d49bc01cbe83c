// The library against raw sockets over loopback, measured side by side in one run:
//  - a request with response through TDevice::SendRequest vs. a raw blocking ping-pong;
//  - requests without response vs. raw send calls of the same packets;
//  - callbacks delivered to a handler from a flooding peer vs. a raw loop that receives, frames
//    and hands each packet to a second thread through a mutex + condition variable queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "bench/RatioReporter.h"
#include "connection/IPConnection.h"
#include "connection/PacketFramer.h"
#include "devices/KippelVexa.h"
#include "tests/support/ScriptedPeer.h"

namespace {

int ConnectRaw(uint16_t Port)
{
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Port);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) < 0) {
        std::abort();
    }
    return Fd;
}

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

void BM_DeviceRoundTrip(benchmark::State& State)
{
    TEchoSetup Setup;
    TIPConnection IPCon;
    TKippelVexa IO("b6E", IPCon);
    Setup.Start([&] { IPCon.Connect("127.0.0.1", Setup.Peer.Port()); });
    for (auto _ : State) {
        benchmark::DoNotOptimize(IO.GetPort('a'));
    }
    IPCon.Disconnect();
    Setup.Stop();
}

void BM_RawRoundTrip(benchmark::State& State)
{
    TEchoSetup Setup;
    int Fd = -1;
    Setup.Start([&] { Fd = ConnectRaw(Setup.Peer.Port()); });
    TByteArray Request = {0xB0, 0x84, 0, 0, 9, 2, 0x18, 0, 'a'};
    uint8_t Response[9];
    for (auto _ : State) {
        ::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL);
        size_t Got = 0;
        while (Got < sizeof(Response)) {
            Got += static_cast<size_t>(::recv(Fd, Response + Got, sizeof(Response) - Got, 0));
        }
        benchmark::DoNotOptimize(Response[8]);
    }
    ::close(Fd);
    Setup.Stop();
}

void BM_DeviceSendWithoutResponse(benchmark::State& State)
{
    TEchoSetup Setup;
    TIPConnection IPCon;
    TKippelVexa IO("b6E", IPCon);
    Setup.Start([&] { IPCon.Connect("127.0.0.1", Setup.Peer.Port()); });
    for (auto _ : State) {
        IO.SetPortConfiguration('a', 0x04, 'o', true);
    }
    State.SetItemsProcessed(State.iterations());
    IPCon.Disconnect();
    Setup.Stop();
}

void BM_RawSend(benchmark::State& State)
{
    TEchoSetup Setup;
    int Fd = -1;
    Setup.Start([&] { Fd = ConnectRaw(Setup.Peer.Port()); });
    const TByteArray Request = {0xB0, 0x84, 0, 0, 12, 3, 0x10, 0, 'a', 4, 'o', 1};
    for (auto _ : State) {
        ::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL);
    }
    State.SetItemsProcessed(State.iterations());
    ::close(Fd);
    Setup.Stop();
}

constexpr int FloodCallbacks = 1000000;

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

void BM_DeviceCallbacks(benchmark::State& State)
{
    const TByteArray Flood = FloodBytes();
    for (auto _ : State) {
        State.PauseTiming();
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
        State.ResumeTiming();
        std::thread Sender([&] { Client->Write(Flood); });
        {
            std::unique_lock Lock(DoneMutex);
            Done.wait(Lock, [&] { return Count.load() == FloodCallbacks; });
        }
        State.PauseTiming();
        Sender.join();
        IPCon.Disconnect();
        State.ResumeTiming();
    }
    State.SetItemsProcessed(State.iterations() * FloodCallbacks);
}

void BM_RawCallbackLoop(benchmark::State& State)
{
    const TByteArray Flood = FloodBytes();
    for (auto _ : State) {
        State.PauseTiming();
        TScriptedPeer Peer;
        const int Fd = ConnectRaw(Peer.Port());
        auto Client = Peer.Accept();
        std::mutex Mutex;
        std::condition_variable Ready;
        std::deque<TByteArray> Queue;
        State.ResumeTiming();
        std::thread Sender([&] { Client->Write(Flood); });
        std::thread Consumer([&] {
            int Count = 0;
            while (Count < FloodCallbacks) {
                std::unique_lock Lock(Mutex);
                Ready.wait(Lock, [&] { return !Queue.empty(); });
                TByteArray Packet = std::move(Queue.front());
                Queue.pop_front();
                Lock.unlock();
                benchmark::DoNotOptimize(Packet[8]);
                ++Count;
            }
        });
        TPacketFramer Framer;
        uint8_t Buffer[8192];
        size_t Received = 0;
        while (Received < Flood.size()) {
            const ssize_t Got = ::recv(Fd, Buffer, sizeof(Buffer), 0);
            if (Got <= 0) {
                std::abort();
            }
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
        State.PauseTiming();
        Sender.join();
        ::close(Fd);
        State.ResumeTiming();
    }
    State.SetItemsProcessed(State.iterations() * FloodCallbacks);
}

BENCHMARK(BM_DeviceRoundTrip)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DeviceSendWithoutResponse)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RawSend)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DeviceCallbacks)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawCallbackLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    TRatioReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    const double RoundTrip = Reporter.Ratio("BM_DeviceRoundTrip", "BM_RawRoundTrip");
    const double Sends = Reporter.Ratio("BM_RawSend", "BM_DeviceSendWithoutResponse");
    const double Callbacks = Reporter.Ratio("BM_RawCallbackLoop", "BM_DeviceCallbacks");
    const double CallbackTime = Reporter.Median("BM_DeviceCallbacks");
    std::printf("round trip: library / raw = %.2f (target <= 1.40)\n", RoundTrip);
    std::printf("requests without response: library rate / raw rate = %.2f (target >= 0.80)\n", Sends);
    std::printf("callbacks: library rate / raw loop rate = %.2f (target >= 0.50)\n", Callbacks);
    if (CallbackTime > 0) {
        std::printf("callbacks: %.0f per second through the library (target >= 1000000)\n",
                    FloodCallbacks / (CallbackTime / 1000.0));
    }
    benchmark::Shutdown();
    return 0;
}
