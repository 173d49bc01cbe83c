// Catches a send bound taken from the time-out as it was at connect, and a bound that each partial
// send starts afresh: a daemon that stops reading must hold a sender, and the socket lock with it,
// for the connection's time-out as it is at the time of the send, and no longer.
#include "tests/connection/ConnectionFixture.h"

using deviceaccess::ENotConnectedException;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

namespace {

TEST(SendBound, FullSocketFailsASendAfterTheTimeoutSetSinceTheConnect)
{
    struct TCase {
        uint32_t AtConnect;
        uint32_t Later;
    };
    for (const TCase Case : {TCase{2500, 300}, TCase{200, 1200}}) {
        SCOPED_TRACE("time-out " + std::to_string(Case.AtConnect) + " ms at connect, then " +
                     std::to_string(Case.Later) + " ms");
        TScriptedPeer Peer;
        TIPConnection IPCon;
        IPCon.SetAutoReconnect(false);
        TKippelVexa IO("b6E", IPCon);
        IPCon.SetTimeout(Case.AtConnect);
        IPCon.Connect("127.0.0.1", Peer.Port());
        // Accepted and never read: the socket buffers fill, then a send waits.
        const auto Client = Peer.Accept();
        IPCon.SetTimeout(Case.Later);
        int64_t Took = -1;
        const auto GiveUp = Clock::now() + std::chrono::seconds(30);
        while (Took < 0 && Clock::now() < GiveUp) {
            const auto Start = Clock::now();
            try {
                IO.SetPort('a', 0x01); // a setter that awaits no response: only its send takes time
            } catch (const ENotConnectedException&) {
                Took = MsSince(Start);
            }
        }
        ASSERT_GE(Took, 0) << "the sends never blocked";
        EXPECT_GE(Took, static_cast<int64_t>(Case.Later) - 10);
        EXPECT_LT(Took, static_cast<int64_t>(Case.Later) + 1500);
        EXPECT_FALSE(IPCon.IsConnected());
    }
}

} // namespace
