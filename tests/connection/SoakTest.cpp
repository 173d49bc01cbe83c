// Catches hangs, leaks and lost requests when the daemon restarts at random moments: every
// request either gets its answer or fails with a library exception, and afterwards the
// connection works and no thread or descriptor is left behind.
#include <poll.h>

#include <atomic>
#include <random>

#include <deviceaccess/connection/PacketFramer.h>

#include "tests/connection/ConnectionFixture.h"

using deviceaccess::EQuandelException;
using deviceaccess::TByteArray;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;
using deviceaccess::detail::TPacketFramer;

namespace {

// Answers getters, floods interrupt callbacks, and now and then dies in the middle of a packet
// and stays away for a random while, like a daemon being restarted.
class TChaosDaemon {
public:
    // The thread starts while the members are still being initialised, and Port is filled in by
    // the body, so the caller has the number to connect to once the constructor returns.
    explicit TChaosDaemon(uint16_t& Port) : Worker([this] { Run(); }) { Port = Peer.Port(); }
    ~TChaosDaemon()
    {
        // Must come before the join: both loops in Run watch this flag, and without it the join
        // would not return.
        Stopping = true;
        Worker.join();
    }
    int Restarts() const { return RestartCount.load(); }

private:
    void Run()
    {
        // A fixed seed gives the same series of lifetimes, endings and pauses each run; only the
        // thread timing varies.
        std::mt19937 Random(1234);
        while (!Stopping) {
            std::unique_ptr<TPeerClient> Client;
            try {
                Client = Peer.Accept(50);
            } catch (const std::runtime_error&) {
                // Nobody connected within 50 ms; going round again lets Stopping be seen.
                continue;
            }
            // Between 50 and 349 ms.
            const auto Lifetime = milliseconds(50 + Random() % 300);
            const auto Start = Clock::now();
            // One framer per connection, so half a request from the last client is not joined to
            // bytes from the next.
            TPacketFramer Framer;
            while (!Stopping && Clock::now() - Start < Lifetime) {
                // The 2 ms wait also paces the interrupt packets sent below, one for each pass.
                pollfd P{Client->Descriptor(), POLLIN, 0};
                if (::poll(&P, 1, 2) > 0) {
                    uint8_t Buffer[4096];
                    const ssize_t Got = ::recv(Client->Descriptor(), Buffer, sizeof(Buffer), 0);
                    if (Got <= 0) {
                        break;
                    }
                    TByteArray Out;
                    Framer.Feed(Buffer, static_cast<size_t>(Got), [&](TByteArray Packet) {
                        // Only requests with this bit set in byte 6 get an answer.
                        if (Packet[6] & 0x08) {
                            // One read may hold several requests, so answers are appended: the
                            // second starts at 9 and has its length byte at 13.
                            const size_t At = Out.size();
                            Out.insert(Out.end(), Packet.begin(), Packet.begin() + 8);
                            // Eight header bytes copied from the request plus one byte of payload.
                            // The mask below keeps the upper half of byte 6, so 0x18 becomes 0x10.
                            Out[At + 4] = 9;
                            Out[At + 6] &= 0xF0;
                            Out.push_back(0x33);
                        }
                    });
                    try {
                        Client->Write(Out);
                    } catch (const std::runtime_error&) {
                        break;
                    }
                }
                try {
                    Client->Write({0xB0, 0x84, 0, 0, 11, 9, 0, 0, 'a', 1, 1});
                } catch (const std::runtime_error&) {
                    break;
                }
            }
            // Die mid-packet, by a reset or an orderly close, and stay away a while.
            try {
                // Announces 11 bytes but sends 7, so the client is left with an unfinished packet
                // when the link ends.
                Client->Write({0xB0, 0x84, 0, 0, 11, 9, 0});
            } catch (const std::runtime_error&) {
            }
            if (Random() % 2) {
                Client->Reset();
            } else {
                Client->Close();
            }
            Peer.StopListening();
            std::this_thread::sleep_for(milliseconds(Random() % 200));
            // The same port again, since the client keeps reconnecting to the one it was first
            // given.
            Peer.Listen(Port());
            ++RestartCount;
        }
    }
    uint16_t Port() const { return Peer.Port(); }

    TScriptedPeer Peer;
    std::atomic<bool> Stopping{false};
    std::atomic<int> RestartCount{0};
    // Declared last so that Peer and the flags exist before Run uses them.
    std::thread Worker;
};

TEST(Soak, DaemonRestartsAtRandomMomentsUnderLoad)
{
    const int Threads = ThreadBaseline();
    const int Descriptors = DescriptorCount();
    uint16_t Port = 0;
    {
        TChaosDaemon Daemon(Port);
        TIPConnection IPCon;
        // Bounds how long a request whose answer was lost in a restart holds up its caller.
        IPCon.SetTimeout(500);
        TKippelVexa IO("b6E", IPCon);
        std::atomic<int> Callbacks{0};
        IO.OnInterrupt([&](TKippelVexa*, char, uint8_t, uint8_t) { ++Callbacks; });
        IPCon.Connect("127.0.0.1", Port);

        std::atomic<int> Answered{0}, Failed{0}, Wrong{0};
        const auto Until = Clock::now() + std::chrono::seconds(6);
        auto Caller = [&](bool Getters) {
            while (Clock::now() < Until) {
                try {
                    if (Getters) {
                        // If GetPort raises, neither Wrong nor Answered changes and the call
                        // counts as failed.
                        Wrong += IO.GetPort('a') != 0x33 ? 1 : 0;
                    } else {
                        IO.SetPortConfiguration('a', 1, 'o', true);
                    }
                    ++Answered;
                } catch (const EQuandelException&) {
                    // An exception of another type would leave the thread function and end the
                    // whole program.
                    ++Failed;
                    std::this_thread::sleep_for(milliseconds(5));
                }
            }
        };
        std::thread First(Caller, true), Second(Caller, false);
        First.join();
        Second.join();
        EXPECT_EQ(Wrong, 0);
        EXPECT_GT(Answered, 100);
        EXPECT_GT(Callbacks, 100);
        // A lifetime and pause take at most about 548 ms together, so six seconds leave ample room
        // for five.
        EXPECT_GE(Daemon.Restarts(), 5);

        // Afterwards the connection works again.
        ASSERT_TRUE(Eventually(
            [&] {
                try {
                    return IO.GetPort('a') == 0x33;
                } catch (const EQuandelException&) {
                    // The daemon is still restarting, so one failed try proves nothing; the next
                    // may succeed.
                    return false;
                }
            },
            10000));
        IPCon.Disconnect();
    }
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == Threads; }, 2000));
    EXPECT_EQ(DescriptorCount(), Descriptors);
}

} // namespace
