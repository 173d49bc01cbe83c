// Catches a callback queue that grows without end while a handler falls behind a daemon that
// floods callbacks, that drops anything but the oldest callbacks or drops them uncounted, that
// drops the notice of the connection's loss, or that makes a getter wait behind the flood.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/connection/ConnectionFixture.h"
#include "tests/support/ProcessFigures.h"

using deviceaccess::IPCON_CALLBACK_QUEUE_LIMIT;
using deviceaccess::KIPPEL_VEXA_CALLBACK_INTERRUPT;
using deviceaccess::TByteArray;
using deviceaccess::TKippelVexa;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer keeps freed memory aside and shadows what is used, so resident memory says
// nothing of the queue's length there; the counts below still do.
constexpr bool MeasuresMemory = false;
#else
constexpr bool MeasuresMemory = true;
#endif

constexpr int FloodCount = 200000;

// Callback number Index: an interrupt of port 'a' that carries its number in its masks, padded to
// the longest packet there is, so that each queued one costs the most memory.
TByteArray FloodPacket(int Index, char Port = 'a')
{
    TByteArray Payload(247, 0);
    Payload[0] = static_cast<uint8_t>(Port);
    Payload[1] = static_cast<uint8_t>(Index & 0xFF);
    Payload[2] = static_cast<uint8_t>((Index >> 8) & 0xFF);
    return CallbackPacket(KIPPEL_VEXA_CALLBACK_INTERRUPT, Payload);
}

int IndexOf(uint8_t InterruptMask, uint8_t ValueMask)
{
    return InterruptMask | (ValueMask << 8);
}

TEST_F(ConnectionTest, CallbackFloodDropsTheOldestAndCountsThem)
{
    auto Client = ConnectToPeer();
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Entered = false;
    bool Released = false;
    std::vector<std::pair<char, int>> Delivered;
    // A handler far behind: the first call blocks until the test lets it go.
    IO->OnInterrupt([&](TKippelVexa*, char Port, uint8_t InterruptMask, uint8_t ValueMask) {
        std::unique_lock Lock(Mutex);
        Entered = true;
        Changed.notify_all();
        Changed.wait(Lock, [&] { return Released; });
        Delivered.emplace_back(Port, IndexOf(InterruptMask, ValueMask));
    });
    Client->Write(FloodPacket(0, 'c'));
    {
        std::unique_lock Lock(Mutex);
        ASSERT_TRUE(Changed.wait_for(Lock, std::chrono::seconds(5), [&] { return Entered; }));
    }
    const long Before = ResidentBytes();

    // The daemon floods, and answers a request between two bursts.
    std::atomic<int> Written{1};
    std::atomic<bool> Stop{false};
    std::thread Daemon([&] {
        TByteArray Burst;
        for (int Index = 1; Index < FloodCount; ++Index) {
            const TByteArray Packet = FloodPacket(Index, Index == FloodCount - 1 ? 'b' : 'a');
            Burst.insert(Burst.end(), Packet.begin(), Packet.end());
            if (Burst.size() >= 64 * 1024 || Index == FloodCount - 1) {
                Client->Write(Burst);
                Burst.clear();
                Written.store(Index + 1);
            }
            if (Burst.empty()) {
                if (auto Request = Client->Receive(milliseconds(0))) {
                    Client->Respond(*Request, {0x5A});
                }
            }
        }
        while (!Stop.load()) {
            if (auto Request = Client->Receive(milliseconds(10))) {
                Client->Respond(*Request, {0x5A});
            }
        }
    });
    ASSERT_TRUE(Eventually([&] { return Written.load() >= FloodCount / 2; }, 60000));
    // A getter issued in the middle of the flood gets its answer within the response time-out.
    const auto Start = Clock::now();
    EXPECT_EQ(IO->GetPort('a'), 0x5A);
    EXPECT_LT(MsSince(Start), static_cast<int64_t>(IPCon->GetTimeout()));

    // The first callback is in the handler; the queue holds the newest ones up to its limit.
    const auto Dropped = static_cast<uint64_t>(FloodCount - 1 - IPCON_CALLBACK_QUEUE_LIMIT);
    EXPECT_TRUE(Eventually([&] { return IPCon->GetDroppedCallbacks() >= Dropped; }, 60000));
    Stop.store(true);
    Daemon.join();
    EXPECT_EQ(IPCon->GetDroppedCallbacks(), Dropped);
    if (MeasuresMemory) {
        // About 320 bytes for each queued packet of 255 bytes, and room for the allocator.
        const long Bound = static_cast<long>(IPCON_CALLBACK_QUEUE_LIMIT) * 320 + 8 * 1024 * 1024;
        EXPECT_LT(ResidentBytes() - Before, Bound);
    }

    // The loss comes after a full queue and is still told.
    Client->Close();
    {
        std::lock_guard Lock(Mutex);
        Released = true;
        Changed.notify_all();
    }
    EXPECT_TRUE(Log.WaitFor("disconnected 2", 60000));
    std::lock_guard Lock(Mutex);
    ASSERT_EQ(Delivered.size(), IPCON_CALLBACK_QUEUE_LIMIT + 1);
    EXPECT_EQ(Delivered[0], std::make_pair('c', 0));
    EXPECT_EQ(Delivered[1], std::make_pair('a', static_cast<int>((FloodCount - IPCON_CALLBACK_QUEUE_LIMIT) & 0xFFFF)));
    EXPECT_EQ(Delivered.back(), std::make_pair('b', (FloodCount - 1) & 0xFFFF));
}

} // namespace
