// Catches a deadlock between the probe thread and a thread that closes the connection while
// holding the socket lock just as a probe falls due: a send to a daemon that has stopped reading
// holds the lock across that moment, then fails and closes the connection under the same lock,
// which waits for the probe thread.
#include <cstdio>
#include <cstdlib>
#include <future>

#include "tests/connection/ConnectionFixture.h"
#include "tests/support/MessageOf.h"

using deviceaccess::ENotConnectedException;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::IPCON_DISCONNECT_PROBE_INTERVAL;
using deviceaccess::IPCON_FUNCTION_DISCONNECT_PROBE;
using deviceaccess::TByteArray;

namespace {

TEST_F(ConnectionTest, ASendThatFailsUnderTheSocketLockWhileAProbeIsDue)
{
    // A send that cannot finish fails after the connection's time-out, so the call below holds
    // the socket lock for this long: past the moment the next probe falls due.
    constexpr int32_t SendTimeout = IPCON_DISCONNECT_PROBE_INTERVAL + 2000;
    IPCon->SetTimeout(SendTimeout);
    IPCon->SetAutoReconnect(false);
    auto Client = ConnectToPeer();
    // With no traffic the first probe goes out one interval after the connect; the daemon reads
    // nothing after it.
    const auto FirstProbe = Client->ReadPacket(IPCON_DISCONNECT_PROBE_INTERVAL + 3000);
    ASSERT_EQ(FirstProbe[5], IPCON_FUNCTION_DISCONNECT_PROBE);
    const auto Start = Clock::now();
    // More than the send buffers hold, in one call: it never completes, so the link shows no
    // traffic and the next probe falls due one interval later, while the call holds the lock.
    const TByteArray Flood(32 * 1024 * 1024, 0);
    auto Sender = std::async(std::launch::async,
                             [&] { return MessageOf<ENotConnectedException>([&] { IPCon->SendRequest(Flood); }); });
    if (Sender.wait_for(milliseconds(60000)) != std::future_status::ready) {
        // The two threads wait for each other for good, and nothing can end them.
        std::fprintf(stderr, "the failing send never returned: it waits for the probe thread, which waits for "
                             "the socket lock\n");
        std::_Exit(1);
    }
    EXPECT_EQ(Sender.get(), "Not connected");
    // The probe fell due while the call held the lock.
    EXPECT_GT(MsSince(Start), IPCON_DISCONNECT_PROBE_INTERVAL);
    EXPECT_TRUE(Log.WaitFor("disconnected 1"));
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
}

} // namespace
