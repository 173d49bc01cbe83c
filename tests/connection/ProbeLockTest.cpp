// Catches a deadlock between the probe thread and a thread that closes the connection while
// holding the socket lock just as a probe falls due.
#include "tests/connection/ConnectionFixture.h"

class TIPConnectionTestAccess {
public:
    static std::recursive_mutex& SocketMutex(TIPConnection& IPCon) { return IPCon.SocketMutex; }
};

namespace {

TEST_F(ConnectionTest, ClosingUnderTheSocketLockWhileAProbeIsDue)
{
    auto Client = ConnectToPeer();
    const auto Connected = Clock::now();
    // The first interval only arms the probe; the second one sends it at about 10 s. Hold the
    // socket lock across that moment, so the probe thread is waiting for it, and close the
    // connection from the thread that holds it.
    std::this_thread::sleep_for(milliseconds(9500) - (Clock::now() - Connected));
    auto& Lock = TIPConnectionTestAccess::SocketMutex(*IPCon);
    Lock.lock();
    std::this_thread::sleep_for(milliseconds(1500));
    // Without a way out for the waiting probe thread, this Disconnect never returns.
    const auto Start = Clock::now();
    IPCon->Disconnect();
    Lock.unlock();
    EXPECT_LT(MsSince(Start), 3000);
    // The probe that was due never went out: the connection closed first.
    EXPECT_TRUE(Client->SeesEnd(2000));
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
}

} // namespace
