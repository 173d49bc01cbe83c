// Catches the edges of the library's contract that it once left undefined or broke: a time-out of
// 0 that means "no limit" in one place and "fail at once" in another, callbacks that Disconnect
// drops without counting them, a state that reads DISCONNECTED while a reconnection is about to
// start, an IPv6 address reported as an unknown host, header readers and a request builder that
// take a packet too short for a header, and a device proxy that reads its destroyed connection.
// One case per edge, each on a fresh connection and scripted daemon.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "tests/connection/ConnectionFixture.h"

using deviceaccess::ENotConnectedException;
using deviceaccess::EQuandelException;
using deviceaccess::Exception;
using deviceaccess::GetErrorCodeFromData;
using deviceaccess::GetFunctionIDFromData;
using deviceaccess::GetLengthFromData;
using deviceaccess::GetResponseExpectedFromData;
using deviceaccess::GetSequenceNumberFromData;
using deviceaccess::GetUIDFromData;
using deviceaccess::IPCON_CONNECTION_STATE_CONNECTED;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::IPCON_CONNECTION_STATE_PENDING;
using deviceaccess::IPCON_FUNCTION_ENUMERATE;
using deviceaccess::KIPPEL_VEXA_CALLBACK_INTERRUPT;
using deviceaccess::TByteArray;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

namespace {

// A connection with a Vexa proxy, a scripted daemon and a log of the connection's handlers.
struct TRig {
    TRig()
    {
        IPCon->OnConnected([this](TIPConnection*, uint8_t Reason) { Log.Add("connected " + std::to_string(Reason)); });
        IPCon->OnDisconnected(
            [this](TIPConnection*, uint8_t Reason) { Log.Add("disconnected " + std::to_string(Reason)); });
    }
    ~TRig() { Close(); }

    // Before the handlers' captures go: a case ends with it when its handlers use its locals.
    void Close()
    {
        IO.reset();
        IPCon.reset();
    }

    std::unique_ptr<TPeerClient> Connect()
    {
        IPCon->Connect("127.0.0.1", Peer.Port());
        auto Client = Peer.Accept();
        EXPECT_TRUE(Log.WaitFor("connected 0"));
        return Client;
    }

    TScriptedPeer Peer;
    TEventLog Log;
    std::unique_ptr<TIPConnection> IPCon = std::make_unique<TIPConnection>();
    std::unique_ptr<TKippelVexa> IO = std::make_unique<TKippelVexa>("b6E", *IPCon);
};

// A loss while automatic reconnection is on: the daemon closes the connection and stops
// listening, so the attempts go on until the case lets them succeed.
void LoseConnection(TRig& Rig, std::unique_ptr<TPeerClient>& Client)
{
    Rig.Peer.StopListening();
    Client->Close();
}

struct TCase {
    const char* Id;
    const char* Name;
    std::function<void(TRig&)> Run;
};

const TCase Cases[] = {
    {"ZeroTimeout", "SetTimeout(0) lets an awaited response take as long as it takes",
     [](TRig& Rig) {
         Rig.IPCon->SetTimeout(0);
         auto Client = Rig.Connect();
         std::atomic<int> Result{-1};
         std::thread Caller([&] {
             try {
                 Result = Rig.IO->GetPort('a');
             } catch (const std::exception&) {
                 Result = -2;
             }
         });
         const auto Request = Client->ReadPacket();
         std::this_thread::sleep_for(milliseconds(300));
         Client->Respond(Request, {0x5A});
         Caller.join();
         EXPECT_EQ(Result, 0x5A);
     }},
    {"ZeroConnectTimeout", "SetConnectTimeout(0) lets a connect take as long as it takes",
     [](TRig& Rig) {
         Rig.IPCon->SetConnectTimeout(0);
         EXPECT_EQ(MessageOf<Exception>([&] { Rig.Connect(); }), "<nothing raised>");
         EXPECT_TRUE(Rig.IPCon->IsConnected());
     }},
    {"DisconnectCountsDropped", "Disconnect counts the queued callbacks it drops",
     [](TRig& Rig) {
         constexpr int Sent = 5000;
         std::mutex Mutex;
         std::condition_variable Changed;
         bool Released = false;
         int Delivered = 0;
         // The first call holds every later one in the queue until the connection is closed.
         Rig.IO->OnInterrupt([&](TKippelVexa*, char, uint8_t, uint8_t) {
             std::unique_lock Lock(Mutex);
             Changed.wait(Lock, [&] { return Released; });
             ++Delivered;
         });
         auto Client = Rig.Connect();
         std::thread Daemon([&] {
             const auto Request = Client->ReadPacket();
             TByteArray Burst;
             for (int i = 0; i < Sent; ++i) {
                 const auto Packet = CallbackPacket(KIPPEL_VEXA_CALLBACK_INTERRUPT, {'a', 0x01, 0x01});
                 Burst.insert(Burst.end(), Packet.begin(), Packet.end());
             }
             Client->Write(Burst);
             Client->Respond(Request, {0x00});
         });
         // Answered after the burst: every callback has been queued once this returns.
         Rig.IO->GetPort('a');
         Daemon.join();
         std::thread Releaser([&] {
             Eventually([&] { return !Rig.IPCon->IsConnected(); });
             std::lock_guard Lock(Mutex);
             Released = true;
             Changed.notify_all();
         });
         Rig.IPCon->Disconnect();
         Releaser.join();
         std::lock_guard Lock(Mutex);
         EXPECT_GT(Rig.IPCon->GetDroppedCallbacks(), 0u);
         EXPECT_EQ(static_cast<uint64_t>(Delivered) + Rig.IPCon->GetDroppedCallbacks(), static_cast<uint64_t>(Sent));
     }},
    {"PendingAfterLoss", "a loss reads PENDING from the close on, in OnDisconnected too",
     [](TRig& Rig) {
         std::atomic<int> InHandler{-1};
         Rig.IPCon->OnDisconnected([&](TIPConnection* Sender, uint8_t) { InHandler = Sender->GetConnectionState(); });
         auto Client = Rig.Connect();
         LoseConnection(Rig, Client);
         std::set<int> Seen;
         ASSERT_TRUE(Eventually([&] {
             Seen.insert(Rig.IPCon->GetConnectionState());
             return InHandler.load() != -1;
         }));
         EXPECT_EQ(InHandler, IPCON_CONNECTION_STATE_PENDING);
         EXPECT_EQ(Seen.count(IPCON_CONNECTION_STATE_DISCONNECTED), 0u);
         EXPECT_EQ(Rig.IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_PENDING);
         Rig.Close();
     }},
    {"ConnectWhileReconnecting", "Connect while reconnecting connects at once and ends the attempts",
     [](TRig& Rig) {
         auto Client = Rig.Connect();
         LoseConnection(Rig, Client);
         ASSERT_TRUE(Eventually([&] { return Rig.IPCon->GetConnectionState() == IPCON_CONNECTION_STATE_PENDING; }));
         TScriptedPeer Other;
         Rig.IPCon->Connect("127.0.0.1", Other.Port());
         auto OtherClient = Other.Accept();
         EXPECT_TRUE(Rig.Log.WaitFor("connected 0", 5000, 2));
         EXPECT_EQ(Rig.IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_CONNECTED);
         // No attempt follows: the old port listens again and sees nobody come.
         Rig.Peer.Listen(Rig.Peer.Port());
         EXPECT_THROW(Rig.Peer.Accept(500), std::exception);
         EXPECT_EQ(Rig.Log.Count("connected 1"), 0u);
     }},
    {"IPv6Refused", "an IPv6 address is refused as such",
     [](TRig& Rig) {
         EXPECT_EQ(MessageOf<Exception>([&] { Rig.IPCon->Connect("::1", Rig.Peer.Port()); }),
                   "Could not resolve host: ::1 (an IPv6 address: the library connects over IPv4 only)");
     }},
    {"ShortHeaderRefused", "header readers refuse a packet shorter than a header",
     [](TRig&) {
         const TByteArray Short(7, 0xFF);
         const std::string Refused = "Packet of 7 bytes is shorter than its 8-byte header";
         EXPECT_EQ(MessageOf<EQuandelException>([&] { GetUIDFromData(Short); }), Refused);
         EXPECT_EQ(MessageOf<EQuandelException>([&] { GetLengthFromData(Short); }), Refused);
         EXPECT_EQ(MessageOf<EQuandelException>([&] { GetFunctionIDFromData(Short); }), Refused);
         EXPECT_EQ(MessageOf<EQuandelException>([&] { GetSequenceNumberFromData(Short); }), Refused);
         EXPECT_EQ(MessageOf<EQuandelException>([&] { GetResponseExpectedFromData(Short); }), Refused);
         EXPECT_EQ(MessageOf<EQuandelException>([&] { GetErrorCodeFromData({}); }),
                   "Packet of 0 bytes is shorter than its 8-byte header");
     }},
    {"ShortRequestRefused", "CreateRequestPacket refuses a length below a header",
     [](TRig& Rig) {
         EXPECT_EQ(MessageOf<EQuandelException>([&] { Rig.IPCon->CreateRequestPacket(Rig.IO.get(), 2, 4); }),
                   "Invalid request length 4: a request is 8 to 255 bytes");
         EXPECT_EQ(Rig.IPCon->CreateRequestPacket(nullptr, IPCON_FUNCTION_ENUMERATE, 8).size(), 8u);
     }},
    {"ProxyOutlivesConnection", "a proxy whose connection is gone raises Not connected",
     [](TRig& Rig) {
         Rig.Connect();
         Rig.IPCon.reset();
         EXPECT_EQ(MessageOf<ENotConnectedException>([&] { Rig.IO->GetPort('a'); }), "Not connected");
         EXPECT_EQ(MessageOf<ENotConnectedException>([&] { Rig.IO->SetPort('a', 0x01); }), "Not connected");
         Rig.IO.reset();
     }},
};

class DefinedEdges : public ::testing::TestWithParam<size_t> {};

TEST_P(DefinedEdges, DoesWhatTheManualSays)
{
    const TCase& Case = Cases[GetParam()];
    SCOPED_TRACE(Case.Name);
    TRig Rig;
    Case.Run(Rig);
}

INSTANTIATE_TEST_SUITE_P(Cases, DefinedEdges, ::testing::Range<size_t>(0, std::size(Cases)),
                         [](const ::testing::TestParamInfo<size_t>& Info) { return std::string(Cases[Info.param].Id); });

} // namespace
