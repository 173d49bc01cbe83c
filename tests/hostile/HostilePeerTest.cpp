// Catches a connection that a misbehaving daemon can crash, hang, grow, or fool into taking a
// wrong packet for an answer: floods, broken framing, oversized and misaddressed packets, late
// answers, a daemon that never reads and one that resets mid-packet.
#include <random>

#include "tests/hostile/HostileFixture.h"

using deviceaccess::ENotConnectedException;
using deviceaccess::EResponseLostException;
using deviceaccess::ETimeoutException;
using deviceaccess::IPCON_CONNECTION_STATE_CONNECTED;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::KIPPEL_VEXA_CALLBACK_INTERRUPT;
using deviceaccess::KIPPEL_VEXA_FUNCTION_GET_PORT_INTERRUPT;
using deviceaccess::KIPPEL_VEXA_FUNCTION_SET_PORT;
using deviceaccess::TByteArray;
using deviceaccess::TKippelVexa;

#if defined(__SANITIZE_ADDRESS__)
// Freed packets would otherwise sit in the quarantine and look like growth.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=4";
}
#endif

namespace {

constexpr size_t FloodBytes = 100u << 20;

// Packets with valid length bytes but random contents for UIDs nobody holds.
TByteArray FramedGarbage(std::mt19937& Random, size_t Bytes)
{
    TByteArray Stream;
    Stream.reserve(Bytes + 255);
    while (Stream.size() < Bytes) {
        const auto Length = static_cast<uint8_t>(8 + Random() % 248);
        const size_t Start = Stream.size();
        for (int i = 0; i < Length; ++i) {
            Stream.push_back(static_cast<uint8_t>(Random()));
        }
        Stream[Start + 3] = 0xEE; // never the Vexa's UID, whose top byte is 0
        Stream[Start + 4] = Length;
    }
    return Stream;
}

TEST_F(Hostile, FloodOfFramedGarbageIsDroppedWithFlatMemoryAndTheConnectionKept)
{
    auto Client = ConnectToPeer();
    std::mt19937 Random(7);
    const TByteArray Block = FramedGarbage(Random, 1u << 20);
    const long Before = ResidentBytes();
    const auto Start = Clock::now();
    for (size_t Sent = 0; Sent < FloodBytes; Sent += Block.size()) {
        Client->Write(Block);
    }
    // Once the getter's answer is back, everything before it has been read and routed.
    auto Value = Async([&] { return IO->GetPort('a'); });
    Client->Respond(Client->ReadPacket(), {0x3C});
    EXPECT_EQ(Value.get(), 0x3C);
    const auto Elapsed = MsSince(Start);
    const long Growth = ResidentBytes() - Before;
    EXPECT_LT(Growth, 32l << 20) << "resident memory grew by " << Growth << " bytes";
    EXPECT_TRUE(IPCon->IsConnected());
    EXPECT_EQ(Log.Count("disconnected 1"), 0u);
    std::printf("100 MB of framed garbage digested in %lld ms, resident memory +%ld KiB\n",
                static_cast<long long>(Elapsed), Growth / 1024);
}

TEST_F(Hostile, FloodOfRawGarbageEndsTheConnectionAsAnErrorAtTheFirstBadLengthByte)
{
    auto Client = ConnectToPeer();
    std::mt19937 Random(11);
    TByteArray Block(1u << 20);
    for (auto& Byte : Block) {
        Byte = static_cast<uint8_t>(Random());
    }
    // The library closes its end early on; the rest of the flood then fails on the peer's side.
    try {
        for (size_t Sent = 0; Sent < FloodBytes; Sent += Block.size()) {
            Client->Write(Block);
        }
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(Log.WaitFor("disconnected 1"));
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    // Nothing is sent over a closed connection: not a lost answer.
    EXPECT_THROW(
        {
            try {
                IO->GetPort('a');
            } catch (const EResponseLostException&) {
                ADD_FAILURE() << "a request never sent raised EResponseLostException";
            }
        },
        ENotConnectedException);
}

TEST_F(Hostile, LengthByteBelowEightEndsTheConnectionAsAnErrorAndFailsTheWaitingGetter)
{
    for (uint8_t Length = 0; Length < 8; ++Length) {
        SCOPED_TRACE("length byte " + std::to_string(Length));
        IPCon->SetTimeout(300);
        auto Client = ConnectToPeer();
        auto Value = Async([&] { return IO->GetPort('a'); });
        TByteArray Response = ResponseTo(Client->ReadPacket(), {0x55});
        Response[4] = Length;
        Client->Write(Response);
        EXPECT_TRUE(Log.WaitFor("disconnected 1", 5000, Length + 1u));
        // No answer can come over a closed connection: the getter says so at once, as a request
        // that was sent and may have been applied.
        EXPECT_THROW(Value.get(), EResponseLostException);
        EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    }
}

TEST_F(Hostile, LongestPacketsAreReadWholeAndTheirExtraBytesIgnored)
{
    auto Client = ConnectToPeer();
    IO->OnInterrupt([this](TKippelVexa*, char Port, uint8_t Mask, uint8_t Value) {
        Log.Add(std::string("interrupt ") + Port + " " + std::to_string(Mask) + " " + std::to_string(Value));
    });
    TByteArray Stranger(255, 0xAB);
    Stranger[4] = 255;
    const TByteArray Interrupt = Concat({{'b', 3, 1}, TByteArray(244, 0xCD)});
    Client->Write(Stranger);
    Client->Write(CallbackPacket(KIPPEL_VEXA_CALLBACK_INTERRUPT, Interrupt));
    EXPECT_TRUE(Log.WaitFor("interrupt b 3 1"));

    auto Value = Async([&] { return IO->GetDebouncePeriod(); });
    TByteArray Payload(247, 0xEE);
    Payload[0] = 0x10, Payload[1] = 0x27, Payload[2] = 0, Payload[3] = 0;
    const TByteArray Response = ResponseTo(Client->ReadPacket(), Payload);
    ASSERT_EQ(Response.size(), 255u);
    Client->Write(Response);
    EXPECT_EQ(Value.get(), 10000u);
    EXPECT_TRUE(IPCon->IsConnected());
}

// Each mutation turns the right answer into one that belongs to someone else.
struct TMisaddressed {
    const char* Name;
    void (*Mutate)(TByteArray& Response);
};

const TMisaddressed Misaddressed[] = {
    {"wrong sequence number", [](TByteArray& R) { R[6] = static_cast<uint8_t>(((R[6] >> 4) % 15 + 1) << 4); }},
    {"sequence number of a callback", [](TByteArray& R) { R[6] = 0; }},
    {"wrong function ID", [](TByteArray& R) { R[5] = KIPPEL_VEXA_FUNCTION_GET_PORT_INTERRUPT; }},
    {"wrong UID", [](TByteArray& R) { R[0] ^= 0x01; }},
};

TEST_F(Hostile, MisaddressedResponsesAreDroppedAndTheRightOneStillTaken)
{
    auto Client = ConnectToPeer();
    for (const auto& Case : Misaddressed) {
        SCOPED_TRACE(Case.Name);
        auto Value = Async([&] { return IO->GetPort('a'); });
        const TByteArray Request = Client->ReadPacket();
        TByteArray Wrong = ResponseTo(Request, {0x11});
        Case.Mutate(Wrong);
        Client->Write(Wrong);
        Client->Write(ResponseTo(Request, {0x22}));
        EXPECT_EQ(Value.get(), 0x22);

        // Alone, the wrong one leaves the getter to its time-out.
        IPCon->SetTimeout(300);
        auto Alone = Async([&] { return IO->GetPort('a'); });
        TByteArray OnlyWrong = ResponseTo(Client->ReadPacket(), {0x11});
        Case.Mutate(OnlyWrong);
        Client->Write(OnlyWrong);
        EXPECT_THROW(Alone.get(), ETimeoutException);
        IPCon->SetTimeout(3000);
    }
    EXPECT_TRUE(IPCon->IsConnected());
}

TEST_F(Hostile, AnswerToATimedOutRequestIsNeverTakenForALaterOne)
{
    auto Client = ConnectToPeer();
    IPCon->SetTimeout(300);
    EXPECT_THROW(IO->GetPortInterrupt('a'), ETimeoutException);
    const TByteArray Expired = Client->ReadPacket();
    IPCon->SetTimeout(3000);
    // The same function again, so only the sequence number tells the two answers apart.
    auto Value = Async([&] { return IO->GetPortInterrupt('a'); });
    const TByteArray Request = Client->ReadPacket();
    Client->Write(ResponseTo(Expired, {0x01}));
    Client->Write(ResponseTo(Request, {0x02}));
    EXPECT_EQ(Value.get(), 0x02);
    // And after a getter is done, the late answer reaches nobody.
    Client->Write(ResponseTo(Expired, {0x01}));
    auto Next = Async([&] { return IO->GetPortInterrupt('a'); });
    Client->Write(ResponseTo(Client->ReadPacket(), {0x03}));
    EXPECT_EQ(Next.get(), 0x03);
}

TEST_F(Hostile, DaemonThatNeverReadsMakesASendFailAfterTheTimeoutNotHang)
{
    // A send that cannot finish fails after the connection's time-out, the packet as a whole.
    IPCon->SetTimeout(500);
    auto Client = ConnectToPeer();
    const TByteArray Big = IPCon->CreateRequestPacket(IO.get(), KIPPEL_VEXA_FUNCTION_SET_PORT, 255);
    const auto Start = Clock::now();
    int64_t LastCallMs = 0;
    int Sent = 0;
    bool Failed = false;
    while (!Failed && MsSince(Start) < 60000) {
        const auto CallStart = Clock::now();
        try {
            IPCon->SendRequest(Big);
            ++Sent;
        } catch (const ENotConnectedException& Error) {
            EXPECT_STREQ(Error.what(), "Not connected");
            Failed = true;
        }
        LastCallMs = MsSince(CallStart);
    }
    ASSERT_TRUE(Failed) << "still sending after " << Sent << " packets";
    EXPECT_GE(LastCallMs, 400);
    EXPECT_LT(LastCallMs, 3000);
    EXPECT_TRUE(Log.WaitFor("disconnected 1"));
    EXPECT_FALSE(IPCon->IsConnected());
    EXPECT_EQ(MessageOf<ENotConnectedException>([&] { IO->SetPort('a', 1); }), "Not connected");
    std::printf("the send buffers took %d packets of 255 bytes; the failing send returned after %lld ms\n", Sent,
                static_cast<long long>(LastCallMs));
}

TEST_F(Hostile, ResetMidPacketEndsAsAnErrorAndTheNewConnectionStartsClean)
{
    IPCon->SetAutoReconnect(true);
    IPCon->SetTimeout(500);
    auto Client = ConnectToPeer();
    auto Pending = Async([&] { return IO->GetPort('a'); });
    const TByteArray Response = ResponseTo(Client->ReadPacket(), {0x44});
    Client->Write(TByteArray(Response.begin(), Response.begin() + 5));
    Client->Reset();
    EXPECT_TRUE(Log.WaitFor("disconnected 1"));
    EXPECT_THROW(Pending.get(), ENotConnectedException);

    auto Again = Peer.Accept();
    EXPECT_TRUE(Log.WaitFor("connected 1"));
    // Had the old half packet been kept, it would swallow the start of this answer.
    IPCon->SetTimeout(3000);
    auto Value = Async([&] { return IO->GetPort('b'); });
    Again->Respond(Again->ReadPacket(), {0x66});
    EXPECT_EQ(Value.get(), 0x66);
    EXPECT_TRUE(IPCon->IsConnected());
}

TEST_F(Hostile, DaemonClosingEachConnectionAtOnceIsRetriedUntilOneStays)
{
    IPCon->SetAutoReconnect(true);
    constexpr int Closed = 20;
    std::atomic<int> Accepted{0};
    // Closing before Connect has even returned is what once made the library forget the loss.
    std::thread Daemon([&] {
        try {
            for (int i = 0; i < Closed; ++i) {
                Peer.Accept(3000)->Close();
                ++Accepted;
            }
        } catch (const std::runtime_error&) {
        }
    });
    IPCon->Connect("127.0.0.1", Peer.Port());
    Daemon.join();
    ASSERT_EQ(Accepted, Closed) << "the automatic reconnection gave up";
    auto Staying = Peer.Accept();
    EXPECT_TRUE(Log.WaitFor("connected 1", 10000, Closed));
    EXPECT_TRUE(Eventually([&] { return IPCon->GetConnectionState() == IPCON_CONNECTION_STATE_CONNECTED; }));
    auto Value = Async([&] { return IO->GetPort('a'); });
    Staying->Respond(Staying->ReadPacket(), {0x77});
    EXPECT_EQ(Value.get(), 0x77);
}

} // namespace
