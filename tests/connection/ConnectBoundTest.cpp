// Catches a connect that waits out the kernel's whole SYN retry (about two minutes) for a host
// that went away, and reconnect attempts that block device calls, Disconnect, the destructor or
// SetAutoReconnect(false) behind the socket lock for as long as their connect takes.
#include <functional>
#include <optional>
#include <utility>

#include "tests/connection/ConnectionFixture.h"
#include "tests/support/NameServer.h"
#include "tests/support/Needs.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/TestNamespace.h"

using deviceaccess::ENotConnectedException;
using deviceaccess::Exception;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::IPCON_CONNECTION_STATE_PENDING;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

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
        // A second for a loaded machine: far below the response time-out (2500 ms) and the
        // kernel's SYN retries, which a bound ignored or mixed up with another would show.
        EXPECT_GE(MsSince(Start), 690);
        EXPECT_LT(MsSince(Start), 700 + 1000);
        EXPECT_EQ(IPCon.GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    }
}

// The bound runs out while the name is being resolved: the message says so, instead of naming a
// handshake that was never tried.
TEST(ConnectBound, NameServerThatNeverAnswersIsReportedAsSuch)
{
    // The system's resolv.conf is covered only inside the test program's own mount namespace.
    PLONDER_NEEDS("a mount namespace for each test program (root, or user namespaces)", TestNamespaceWhyNot());
    PLONDER_NEEDS("a private network namespace", EnterPrivateNetwork());
    TScriptedNameServer Server("daemon.plonder.test", std::nullopt);
    PLONDER_NEEDS("a name server of the test's own", Server.Start());
    TIPConnection IPCon;
    IPCon.SetConnectTimeout(700);
    const auto Start = Clock::now();
    EXPECT_EQ(MessageOf<Exception>([&] { IPCon.Connect("daemon.plonder.test", 4223); }),
              "Could not resolve host: daemon.plonder.test (no answer within 700 ms)");
    EXPECT_GE(MsSince(Start), 690);
    EXPECT_LT(MsSince(Start), 700 + 1000);
    EXPECT_GE(Server.Queries(), 1u);
    EXPECT_EQ(IPCon.GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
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
    // A call that waited for the socket lock would wait out most of the attempt's 10 s; a thread
    // the scheduler holds back takes far less.
    constexpr int64_t CALL_LIMIT_MS = 1500;
    THangingReconnect Reconnect;
    Reconnect.Start();
    for (int Call = 0; Call < 5; ++Call) {
        SCOPED_TRACE("call " + std::to_string(Call));
        auto Start = Clock::now();
        EXPECT_EQ(MessageOf<ENotConnectedException>([&] { Reconnect.IO->GetPort('a'); }), "Not connected");
        EXPECT_LT(MsSince(Start), CALL_LIMIT_MS);
        Start = Clock::now();
        EXPECT_EQ(MessageOf<ENotConnectedException>(
                      [&] { Reconnect.IO->SetPortConfiguration('a', 0x01, 'o', false); }),
                  "Not connected");
        EXPECT_LT(MsSince(Start), CALL_LIMIT_MS);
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
