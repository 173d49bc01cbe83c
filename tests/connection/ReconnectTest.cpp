// Catches lost-connection faults: the wrong disconnect reason, reconnect loops that never stop
// or that follow a requested disconnect, half packets carried into a new connection, and a
// destructor that leaves threads running in any state.
#include <atomic>
#include <future>

#include "tests/connection/ConnectionFixture.h"

using deviceaccess::ENotConnectedException;
using deviceaccess::Exception;
using deviceaccess::IPCON_CONNECTION_STATE_CONNECTED;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::IPCON_CONNECTION_STATE_PENDING;
using deviceaccess::IPCON_DISCONNECT_REASON_REQUEST;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

namespace {

TEST_F(ConnectionTest, DaemonClosingGivesShutdownThenAutomaticReconnect)
{
    auto Client = ConnectToPeer();
    IO->OnInterrupt([this](TKippelVexa*, char Port, uint8_t Mask, uint8_t Value) {
        Log.Add(std::string("interrupt ") + Port + std::to_string(Mask) + std::to_string(Value));
    });
    // Half a packet, then the daemon goes away for a while.
    Client->Write({0xB0, 0x84, 0, 0, 11, 9, 0, 0, 'a'});
    Peer.StopListening();
    Client->Close();
    EXPECT_TRUE(Log.WaitFor("disconnected 2"));
    EXPECT_TRUE(Eventually([&] { return IPCon->GetConnectionState() == IPCON_CONNECTION_STATE_PENDING; }));
    EXPECT_EQ(MessageOf<ENotConnectedException>([&] { IO->SetPort('a', 1); }), "Not connected");
    std::this_thread::sleep_for(milliseconds(300));

    Peer.Listen(Peer.Port());
    auto Again = Peer.Accept();
    EXPECT_TRUE(Log.WaitFor("connected 1"));
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_CONNECTED);
    // The new stream is framed from its own first byte; the old half packet is gone.
    Again->Write({0xB0, 0x84, 0, 0, 11, 9, 0, 0, 'b', 2, 3});
    EXPECT_TRUE(Log.WaitFor("interrupt b23"));
    // A half packet carried over would have made one more interrupt, from 'a' and two new bytes.
    EXPECT_EQ(Log.All(), (std::vector<std::string>{"connected 0", "disconnected 2", "connected 1", "interrupt b23"}));
    auto Port = std::async(std::launch::async, [&] { return IO->GetPort('a'); });
    Again->Respond(Again->ReadPacket(), {7});
    EXPECT_EQ(Port.get(), 7);
}

TEST_F(ConnectionTest, ResetByPeerGivesError)
{
    IPCon->SetAutoReconnect(false);
    auto Client = ConnectToPeer();
    Client->Reset();
    EXPECT_TRUE(Log.WaitFor("disconnected 1"));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(Log.Count("connected 1"), 0u);
}

TEST_F(ConnectionTest, SwitchingAutoReconnectOffStopsPendingAttempts)
{
    auto Client = ConnectToPeer();
    Peer.StopListening();
    Client->Close();
    ASSERT_TRUE(Eventually([&] { return IPCon->GetConnectionState() == IPCON_CONNECTION_STATE_PENDING; }));
    IPCon->SetAutoReconnect(false);
    EXPECT_TRUE(Eventually([&] { return IPCon->GetConnectionState() == IPCON_CONNECTION_STATE_DISCONNECTED; }, 2000));
    Peer.Listen(Peer.Port());
    EXPECT_THROW(Peer.Accept(500), std::runtime_error);
}

TEST_F(ConnectionTest, DisconnectWhilePendingEndsTheAttempts)
{
    auto Client = ConnectToPeer();
    Peer.StopListening();
    Client->Close();
    ASSERT_TRUE(Eventually([&] { return IPCon->GetConnectionState() == IPCON_CONNECTION_STATE_PENDING; }));
    IPCon->Disconnect();
    EXPECT_EQ(Log.Count("disconnected 0"), 1u);
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    Peer.Listen(Peer.Port());
    EXPECT_THROW(Peer.Accept(500), std::runtime_error);
}

// Inside the loss's handler the reconnection is already pending: Disconnect ends it, as it ends
// any pending one, without raising, and the handler hears of that with reason 0.
TEST_F(ConnectionTest, DisconnectInsideTheLossHandlerPreventsTheReconnect)
{
    std::string Raised;
    IPCon->OnDisconnected([&](TIPConnection* Sender, uint8_t Reason) {
        if (Reason != IPCON_DISCONNECT_REASON_REQUEST) {
            Raised = MessageOf<ENotConnectedException>([&] { Sender->Disconnect(); });
        }
        Log.Add("disconnected " + std::to_string(Reason));
    });
    auto Client = ConnectToPeer();
    Client->Close();
    EXPECT_TRUE(Log.WaitFor("disconnected 2"));
    EXPECT_TRUE(Log.WaitFor("disconnected 0"));
    EXPECT_THROW(Peer.Accept(500), std::runtime_error);
    EXPECT_EQ(Raised, "<nothing raised>");
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
}

TEST_F(ConnectionTest, RequestedDisconnectIsNeverFollowedByAReconnect)
{
    // The daemon closes at the moment the application disconnects, many times over.
    for (int Round = 0; Round < 15; ++Round) {
        IPCon->Connect("127.0.0.1", Peer.Port());
        auto Client = Peer.Accept();
        std::thread Closer([&] { Client->Close(); });
        try {
            IPCon->Disconnect();
        } catch (const ENotConnectedException&) {
            // The loss was handled first: the connection was already closed.
        }
        Closer.join();
        EXPECT_THROW(Peer.Accept(200), std::runtime_error) << "round " << Round;
        EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    }
}

// The daemon closes just before the program closes down, and the connection has handled the loss
// by then: `if (IsConnected()) Disconnect();` would leave the callback thread, or the reconnect
// attempts, running; EnsureDisconnected raises nothing and stops them.
TEST_F(ConnectionTest, EnsureDisconnectedAfterTheDaemonClosedLeavesNothingRunning)
{
    const int Threads = ThreadBaseline();
    { // the loss is handled, reconnection off: only the callback thread is left
        IPCon->SetAutoReconnect(false);
        ConnectToPeer()->Close();
        ASSERT_TRUE(Log.WaitFor("disconnected 2"));
        EXPECT_EQ(MessageOf<Exception>([&] { IPCon->EnsureDisconnected(); }), "<nothing raised>");
        EXPECT_TRUE(Eventually([&] { return ThreadCount() == Threads; }, 2000))
            << ThreadCount() << " threads, " << Threads << " before the connection";
    }
    { // reconnect attempts under way
        IPCon->SetAutoReconnect(true);
        auto Client = ConnectToPeer();
        Peer.StopListening();
        Client->Close();
        ASSERT_TRUE(Eventually([&] { return IPCon->GetConnectionState() == IPCON_CONNECTION_STATE_PENDING; }));
        EXPECT_EQ(MessageOf<Exception>([&] { IPCon->EnsureDisconnected(); }), "<nothing raised>");
        EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
        Peer.Listen(Peer.Port());
        EXPECT_THROW(Peer.Accept(500), std::runtime_error);
        EXPECT_TRUE(Eventually([&] { return ThreadCount() == Threads; }, 2000));
    }
    // An open connection is closed as Disconnect closes it, notice included.
    const auto Client = ConnectToPeer();
    const size_t Requested = Log.Count("disconnected 0");
    IPCon->EnsureDisconnected();
    EXPECT_EQ(Log.Count("disconnected 0"), Requested + 1);
    EXPECT_TRUE(Client->SeesEnd(2000));
}

TEST_F(ConnectionTest, EnsureDisconnectedInsideTheLossHandlerPreventsTheReconnect)
{
    std::string Raised;
    IPCon->OnDisconnected([&](TIPConnection* Sender, uint8_t Reason) {
        if (Reason != IPCON_DISCONNECT_REASON_REQUEST) {
            Raised = MessageOf<Exception>([&] { Sender->EnsureDisconnected(); });
        }
        Log.Add("disconnected " + std::to_string(Reason));
    });
    ConnectToPeer()->Close();
    EXPECT_TRUE(Log.WaitFor("disconnected 2"));
    // The pending reconnection it ended.
    EXPECT_TRUE(Log.WaitFor("disconnected 0"));
    EXPECT_THROW(Peer.Accept(500), std::runtime_error);
    EXPECT_EQ(Raised, "<nothing raised>");
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
}

TEST_F(ConnectionTest, SendFailureClosesAtOnceAndReportsNotConnected)
{
    IPCon->SetAutoReconnect(false);
    auto Client = ConnectToPeer();
    Client->Reset();
    // The first send may still go into the socket buffer; within a few the failure shows.
    std::string Message;
    ASSERT_TRUE(Eventually([&] {
        Message = MessageOf<ENotConnectedException>([&] { IO->SetPort('a', 1); });
        return Message == "Not connected";
    }));
    EXPECT_FALSE(IPCon->IsConnected());
    EXPECT_TRUE(Log.WaitFor("disconnected 1"));
}

TEST(ConnectionLifetime, DestroyStopsEverythingInEveryState)
{
    const int Baseline = ThreadBaseline();
    const int Descriptors = DescriptorCount();
    { // after a failed connect: only the callback thread runs
        TIPConnection IPCon;
        EXPECT_THROW(IPCon.Connect("127.0.0.1", UnusedPort()), Exception);
    }
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == Baseline; }, 2000));
    TScriptedPeer Peer;
    { // connected
        TIPConnection IPCon;
        IPCon.Connect("127.0.0.1", Peer.Port());
        auto Client = Peer.Accept();
    }
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == Baseline; }, 2000));
    { // pending: reconnect attempts under way
        TIPConnection IPCon;
        IPCon.Connect("127.0.0.1", Peer.Port());
        auto Client = Peer.Accept();
        Peer.StopListening();
        Client->Close();
        ASSERT_TRUE(Eventually([&] { return IPCon.GetConnectionState() == IPCON_CONNECTION_STATE_PENDING; }));
    }
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == Baseline; }, 2000));
    EXPECT_EQ(DescriptorCount(), Descriptors);
}

TEST(ConnectionLifetime, DestroyWhilePendingIsPrompt)
{
    TScriptedPeer Peer;
    auto IPCon = std::make_unique<TIPConnection>();
    IPCon->Connect("127.0.0.1", Peer.Port());
    auto Client = Peer.Accept();
    Peer.StopListening();
    Client->Close();
    ASSERT_TRUE(Eventually([&] { return IPCon->GetConnectionState() == IPCON_CONNECTION_STATE_PENDING; }));
    const auto Start = Clock::now();
    IPCon.reset();
    EXPECT_LT(MsSince(Start), 1000);
}

TEST(ConnectionLifetime, WaitReturnsOncePerUnwait)
{
    TIPConnection IPCon;
    IPCon.Unwait();
    IPCon.Wait(); // an earlier Unwait lets it pass at once
    std::atomic<bool> Done{false};
    std::thread Waiter([&] {
        IPCon.Wait();
        Done = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(Done);
    IPCon.Unwait();
    Waiter.join();
    EXPECT_TRUE(Done);
}

} // namespace

namespace {

// A daemon that closes each connection the moment it accepts it: the connection's notices
// still come in order, connected before disconnected.
TEST(ConnectionOrder, ConnectedNoticeComesBeforeTheLossOfThatConnection)
{
    TScriptedPeer Peer;
    std::atomic<bool> Stopping{false};
    std::thread Closer([&] {
        while (!Stopping) {
            try {
                Peer.Accept(50)->Close();
            } catch (const std::runtime_error&) {
            }
        }
    });
    for (int Round = 0; Round < 20; ++Round) {
        TEventLog Log;
        TIPConnection IPCon;
        IPCon.SetAutoReconnect(false);
        IPCon.OnConnected([&](TIPConnection*, uint8_t Reason) { Log.Add("connected " + std::to_string(Reason)); });
        IPCon.OnDisconnected(
            [&](TIPConnection*, uint8_t Reason) { Log.Add("disconnected " + std::to_string(Reason)); });
        IPCon.Connect("127.0.0.1", Peer.Port());
        ASSERT_TRUE(Log.WaitFor("disconnected 2"));
        EXPECT_EQ(Log.All(), (std::vector<std::string>{"connected 0", "disconnected 2"})) << "round " << Round;
    }
    Stopping = true;
    Closer.join();
}

} // namespace
