// Catches a call that another thread cannot end: Close must end a connect that waits for a host
// that drops SYNs or for a name server that never answers, a call awaiting a response that never
// comes and a send to a daemon that stopped reading, each at once and with the type that says
// what the board may have done, instead of leaving the caller to its bound.
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <optional>

#include "tests/connection/ConnectionFixture.h"
#include "tests/support/NameServer.h"
#include "tests/support/Needs.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/TestNamespace.h"

using deviceaccess::EClosedException;
using deviceaccess::ENotConnectedException;
using deviceaccess::EResponseLostException;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

namespace {

// Far below every bound a blocked call would otherwise wait out (the 10 s connect bound, the
// 2.5 s response time-out, an unbounded send), and enough for a loaded machine under
// ThreadSanitizer.
constexpr int64_t CLOSE_LIMIT_MS = 500;

// What the blocked call raised, as a type name and message.
std::string Outcome(const std::function<void()>& Call)
{
    try {
        Call();
    } catch (const EClosedException& Error) {
        return std::string("EClosedException: ") + Error.what();
    } catch (const EResponseLostException& Error) {
        return std::string("EResponseLostException: ") + Error.what();
    } catch (const ENotConnectedException& Error) {
        return std::string("ENotConnectedException: ") + Error.what();
    } catch (const std::exception& Error) {
        return std::string("other: ") + Error.what();
    }
    return "nothing raised";
}

struct TBlocked {
    TScriptedPeer Peer;
    std::optional<TFullListener> Full;
    std::optional<TScriptedNameServer> NameServer;
    std::unique_ptr<TPeerClient> Client;
    TIPConnection IPCon;
    TKippelVexa IO{"b6E", IPCon};
    std::atomic<int> Sends{0};
};

struct TCase {
    const char* Name;
    // Prepares the peer; "" or why the case cannot run here.
    std::function<std::string(TBlocked&)> Prepare;
    // The call, on a thread of its own.
    std::function<void(TBlocked&)> Call;
    // Returns once the call is blocked.
    std::function<bool(TBlocked&)> WaitBlocked;
    const char* Expected;
};

bool Settled(TBlocked& B)
{
    // The sends go on until the socket buffers are full; then one waits.
    int Last = -1;
    return Eventually([&] {
        const int Now = B.Sends.load();
        const bool Same = Now == Last && Now > 0;
        Last = Now;
        return Same;
    }, 30000) && (std::this_thread::sleep_for(milliseconds(200)), true);
}

const TCase CASES[] = {
    {"connect to a host that drops SYNs",
     [](TBlocked& B) {
         B.Full.emplace();
         return std::string();
     },
     [](TBlocked& B) { B.IPCon.Connect("127.0.0.1", B.Full->Port()); },
     [](TBlocked&) { return std::this_thread::sleep_for(milliseconds(300)), true; },
     "EClosedException: Could not connect socket: the connection was closed for good (Close) meanwhile"},
    {"connect by a name the name server never answers",
     [](TBlocked& B) {
         if (!TestNamespaceWhyNot().empty()) {
             return "a mount namespace for each test program: " + TestNamespaceWhyNot();
         }
         if (!EnterPrivateNetwork().empty()) {
             return "a private network namespace: " + EnterPrivateNetwork();
         }
         B.NameServer.emplace("daemon.plonder.test", std::nullopt);
         return B.NameServer->Start();
     },
     [](TBlocked& B) { B.IPCon.Connect("daemon.plonder.test", 4223); },
     [](TBlocked& B) { return Eventually([&] { return B.NameServer->Queries() > 0; }); },
     "EClosedException: Could not connect socket: the connection was closed for good (Close) meanwhile"},
    {"a response that never comes",
     [](TBlocked& B) {
         B.IPCon.Connect("127.0.0.1", B.Peer.Port());
         B.Client = B.Peer.Accept();
         return std::string();
     },
     [](TBlocked& B) { B.IO.GetPort('a'); },
     [](TBlocked& B) { return !B.Client->ReadPacket().empty(); },
     "EResponseLostException: Not connected"},
    {"a send to a daemon that stopped reading",
     [](TBlocked& B) {
         // No limit: only Close can end the send.
         B.IPCon.SetTimeout(0);
         B.IPCon.Connect("127.0.0.1", B.Peer.Port());
         B.Client = B.Peer.Accept();
         return std::string();
     },
     [](TBlocked& B) {
         for (;;) {
             B.IO.SetPort('a', 0x00); // awaits no response: only its send takes time
             ++B.Sends;
         }
     },
     Settled, "ENotConnectedException: Not connected"},
};

TEST(Close, EndsWhatAnotherThreadWaitsForAtOnceWithTheTypeThatSaysWhatWasSent)
{
    for (const TCase& Case : CASES) {
        SCOPED_TRACE(Case.Name);
        TBlocked B;
        B.IPCon.SetAutoReconnect(false);
        if (const std::string WhyNot = Case.Prepare(B); !WhyNot.empty()) {
            if (RunningInCi()) {
                ADD_FAILURE() << "needs " << WhyNot;
            } else {
                std::cout << "skipped: needs " << WhyNot << "\n";
            }
            continue;
        }
        std::string Raised;
        Clock::time_point Returned;
        std::thread Caller([&] {
            Raised = Outcome([&] { Case.Call(B); });
            Returned = Clock::now();
        });
        const bool Blocked = Case.WaitBlocked(B);
        const auto Start = Clock::now();
        B.IPCon.Close();
        const int64_t CloseTook = MsSince(Start);
        Caller.join();
        EXPECT_TRUE(Blocked);
        EXPECT_EQ(Raised, Case.Expected);
        const int64_t Took = std::chrono::duration_cast<milliseconds>(Returned - Start).count();
        EXPECT_LT(Took, CLOSE_LIMIT_MS);
        // Close itself waits for the callback thread's 100 ms pause before OnDisconnected.
        EXPECT_LT(CloseTook, CLOSE_LIMIT_MS + 100);
        EXPECT_EQ(B.IPCon.GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
        // Closed for good: nothing connects or is sent any more, at once.
        const auto After = Clock::now();
        EXPECT_EQ(Outcome([&] { B.IPCon.Connect("127.0.0.1", B.Peer.Port()); }),
                  "EClosedException: Could not connect socket: the connection is closed for good (Close)");
        EXPECT_EQ(Outcome([&] { B.IO.GetPort('a'); }), "ENotConnectedException: Not connected");
        EXPECT_LT(MsSince(After), CLOSE_LIMIT_MS);
    }
}

// A connection made and closed while nobody waits: its OnDisconnected says it was asked for,
// once, as after Disconnect.
TEST_F(ConnectionTest, CloseOfAnOpenConnectionIsARequestedDisconnect)
{
    auto Client = ConnectToPeer();
    IPCon->Close();
    EXPECT_TRUE(Log.WaitFor("disconnected 0", 0));
    EXPECT_TRUE(Client->SeesEnd(5000));
    IPCon->Close();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(Log.Count("disconnected 0"), 1u);
}

} // namespace
