// Catches a deadlock between the probe thread and a thread that closes the connection while
// holding the socket lock just as a probe falls due, and a probe thread that sends the due probe
// anyway on its way out.
#include "tests/connection/ConnectionFixture.h"

class TIPConnectionTestAccess {
public:
    static std::recursive_mutex& SocketMutex(TIPConnection& IPCon) { return IPCon.SocketMutex; }
};

namespace {

TEST_F(ConnectionTest, ClosingUnderTheSocketLockWhileAProbeIsDue)
{
    auto Client = ConnectToPeer();
    // With no traffic the first probe goes out one interval after the connect, and the next one
    // falls due one interval after that.
    const auto FirstProbe = Client->ReadPacket(IPCON_DISCONNECT_PROBE_INTERVAL + 3000);
    const auto Sent = Clock::now();
    ASSERT_EQ(FirstProbe[5], IPCON_FUNCTION_DISCONNECT_PROBE);
    // Hold the socket lock across the moment the next one is due, so the probe thread is
    // waiting for it, and close the connection from the thread that holds it.
    std::this_thread::sleep_for(milliseconds(IPCON_DISCONNECT_PROBE_INTERVAL - 500) - (Clock::now() - Sent));
    auto& Lock = TIPConnectionTestAccess::SocketMutex(*IPCon);
    Lock.lock();
    std::this_thread::sleep_for(milliseconds(1500));
    // Without a way out for the waiting probe thread, this Disconnect never returns.
    const auto Start = Clock::now();
    IPCon->Disconnect();
    Lock.unlock();
    EXPECT_LT(MsSince(Start), 3000);
    // The probe that was due never went out: the daemon sees the end of the stream and nothing
    // before it.
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { Client->Read(1, 2000); }), "peer: connection ended after 0 bytes");
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
}

} // namespace
