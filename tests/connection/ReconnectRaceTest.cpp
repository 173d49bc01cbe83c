// Catches a reconnect that marks itself pending while the application's own Connect has just
// opened a socket: a Disconnect then took the pending branch, stopped the callback thread and
// left the socket with its receive and probe threads running, owned by nobody. The library's
// test seams hold the callback thread at the two points around that mark, so the interleaving
// happens every run.
#include <condition_variable>
#include <mutex>

#include "tests/connection/ConnectionFixture.h"
#include "tests/support/TestSeams.h"

using deviceaccess::Exception;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::TIPConnection;

namespace {

// Holds the first thread that reaches it until the test opens it.
class TGate {
public:
    void Hold()
    {
        std::unique_lock Lock(Mutex);
        if (Arrived) {
            return;
        }
        Arrived = true;
        Changed.notify_all();
        Changed.wait_for(Lock, std::chrono::seconds(10), [&] { return Opened; });
    }

    bool WaitArrived()
    {
        std::unique_lock Lock(Mutex);
        return Changed.wait_for(Lock, std::chrono::seconds(10), [&] { return Arrived; });
    }

    void Open()
    {
        std::lock_guard Lock(Mutex);
        Opened = true;
        Changed.notify_all();
    }

private:
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Arrived = false;
    bool Opened = false;
};

TEST(ReconnectRace, ConnectAndDisconnectAsTheReconnectBeginsLeaveNothingRunning)
{
    TScriptedPeer Peer;
    const int Threads = ThreadBaseline();
    const int Descriptors = DescriptorCount();
    TGate Decided;
    TGate Pending;
    TEventLog Seams;
    SetTestSeamHandler([&](const char* Point) {
        Seams.Add(Point);
        if (std::string(Point) == "reconnect-decided") {
            Decided.Hold();
        } else if (std::string(Point) == "reconnect-pending") {
            Pending.Hold();
        }
    });
    {
        TIPConnection IPCon;
        IPCon.Connect("127.0.0.1", Peer.Port());
        Peer.Accept()->Close();
        // The loss is reported and the callback thread has decided to reconnect.
        ASSERT_TRUE(Decided.WaitArrived());

        // The application connects again by itself at that moment. Where the decision is not taken
        // under the socket lock, its Connect takes the lock at once and is made before the
        // reconnect marks itself pending; where it is, the Connect waits for the lock and comes
        // after.
        std::thread Connector([&] { IPCon.Connect("127.0.0.1", Peer.Port()); });
        if (Seams.WaitFor("connect-locked", 1000, 2)) {
            Connector.join();
        }
        Decided.Open();
        ASSERT_TRUE(Pending.WaitArrived());
        if (Connector.joinable()) {
            Connector.join();
        }
        auto Client = Peer.Accept();
        ASSERT_TRUE(IPCon.IsConnected());

        // And disconnects before the reconnect attempts have looked at the state.
        std::thread Disconnector([&] { IPCon.Disconnect(); });
        EXPECT_TRUE(Seams.WaitFor("disconnect-unlocked"));
        Pending.Open();
        Disconnector.join();

        EXPECT_FALSE(IPCon.IsConnected());
        EXPECT_EQ(IPCon.GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
        EXPECT_TRUE(Client->SeesEnd(2000));
        Client->Close();
        EXPECT_TRUE(Eventually([&] { return ThreadCount() == Threads; }, 2000))
            << ThreadCount() << " threads, " << Threads << " before the connection";
        EXPECT_EQ(DescriptorCount(), Descriptors);

        // The object is as good as new.
        EXPECT_EQ(MessageOf<Exception>([&] { IPCon.Connect("127.0.0.1", Peer.Port()); }), "<nothing raised>");
        // Held open until the object has disconnected: a peer that closed at once could end the
        // connection from the other side first, and Disconnect would then raise "Not connected".
        const auto Again = Peer.Accept();
        IPCon.Disconnect();
        EXPECT_TRUE(Again->SeesEnd(2000));
    }
    SetTestSeamHandler(nullptr);
    EXPECT_EQ(ThreadCount(), Threads);
}

} // namespace
