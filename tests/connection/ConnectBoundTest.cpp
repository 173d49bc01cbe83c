// Catches a connect that waits out the kernel's whole SYN retry (about two minutes) for a host
// that went away, and reconnect attempts that block device calls, Disconnect, the destructor or
// SetAutoReconnect(false) behind the socket lock for as long as their connect takes.
#include <functional>
#include <utility>

#include "tests/connection/ConnectionFixture.h"

namespace {

TEST(ConnectBound, GivesUpOnAHostThatDropsSyns)
{
    TFullListener Full;
    // By number, and by a name that goes through the resolver.
    for (const std::string Host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(Host);
        TIPConnection IPCon;
        EXPECT_EQ(IPCon.GetConnectTimeout(), 10000u);
        IPCon.SetConnectTimeout(700);
        const auto Start = Clock::now();
        EXPECT_EQ(MessageOf<Exception>([&] { IPCon.Connect(Host, Full.Port()); }),
                  "Could not connect socket: Connection timed out");
        EXPECT_GE(MsSince(Start), 690);
        EXPECT_LT(MsSince(Start), 5000);
        EXPECT_EQ(IPCon.GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    }
}

// A connection whose daemon went away and whose port now drops SYNs: every automatic reconnect
// attempt hangs in its connect, holding the socket lock, for the whole default bound of 10 s.
struct THangingReconnect {
    TScriptedPeer Peer;
    TEventLog Log;
    std::unique_ptr<TIPConnection> IPCon = std::make_unique<TIPConnection>();
    std::unique_ptr<TKippelVexa> IO = std::make_unique<TKippelVexa>("b6E", *IPCon);
    std::unique_ptr<TFullListener> Full;

    void Start()
    {
        IPCon->OnDisconnected(
            [this](TIPConnection*, uint8_t Reason) { Log.Add("disconnected " + std::to_string(Reason)); });
        IPCon->Connect("127.0.0.1", Peer.Port());
        auto Client = Peer.Accept();
        Peer.StopListening();
        Full = std::make_unique<TFullListener>(Peer.Port());
        Client->Close();
        ASSERT_TRUE(Log.WaitFor("disconnected 2"));
        // The first attempt starts right after the handler.
        std::this_thread::sleep_for(milliseconds(300));
        ASSERT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_PENDING);
    }
};

TEST(ConnectBound, DeviceCallsFailAtOnceWhileReconnectAttemptsHang)
{
    THangingReconnect Reconnect;
    Reconnect.Start();
    for (int Call = 0; Call < 5; ++Call) {
        SCOPED_TRACE("call " + std::to_string(Call));
        auto Start = Clock::now();
        EXPECT_EQ(MessageOf<ENotConnectedException>([&] { Reconnect.IO->GetPort('a'); }), "Not connected");
        EXPECT_LT(MsSince(Start), 50);
        Start = Clock::now();
        EXPECT_EQ(MessageOf<ENotConnectedException>(
                      [&] { Reconnect.IO->SetPortConfiguration('a', 0x01, 'o', false); }),
                  "Not connected");
        EXPECT_LT(MsSince(Start), 50);
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(Reconnect.IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_PENDING);
}

// Each way of stopping the attempts ends the one in progress at once, far within its 10 s.
TEST(ConnectBound, StoppingEndsAHangingReconnectAttemptAtOnce)
{
    const std::pair<const char*, std::function<void(THangingReconnect&)>> Stops[] = {
        {"Disconnect",
         [](THangingReconnect& R) {
             R.IPCon->Disconnect();
             EXPECT_TRUE(R.Log.WaitFor("disconnected 0", 0));
         }},
        {"SetAutoReconnect(false)",
         [](THangingReconnect& R) {
             R.IPCon->SetAutoReconnect(false);
             EXPECT_TRUE(Eventually(
                 [&] { return R.IPCon->GetConnectionState() == IPCON_CONNECTION_STATE_DISCONNECTED; }, 10000));
         }},
        {"destructor",
         [](THangingReconnect& R) {
             R.IO.reset();
             R.IPCon.reset();
         }},
    };
    for (const auto& [Name, Stop] : Stops) {
        SCOPED_TRACE(Name);
        THangingReconnect Reconnect;
        Reconnect.Start();
        const auto Start = Clock::now();
        Stop(Reconnect);
        // Disconnect waits for the callback thread, which pauses 100 ms before the handler.
        EXPECT_LT(MsSince(Start), 2000);
        if (Reconnect.IPCon) {
            EXPECT_EQ(Reconnect.IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
        }
    }
}

} // namespace
