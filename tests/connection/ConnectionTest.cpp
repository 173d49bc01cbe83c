// Catches connection faults against a scripted daemon: wrong connect errors, misrouted or late
// responses taken for new ones, error codes turned into the wrong exception, broken framing,
// a Disconnect that returns early or hangs, and handlers that deadlock when they call back.
#include <sys/resource.h>

#include <atomic>

#include "tests/connection/ConnectionFixture.h"

using deviceaccess::EAlreadyConnectedException;
using deviceaccess::ENotConnectedException;
using deviceaccess::ENotSupportedException;
using deviceaccess::ETimeoutException;
using deviceaccess::Exception;
using deviceaccess::GetResponseExpectedFromData;
using deviceaccess::GetUIDFromData;
using deviceaccess::IPCON_CONNECTION_STATE_CONNECTED;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::IPCON_FUNCTION_DISCONNECT_PROBE;
using deviceaccess::IPCON_FUNCTION_ENUMERATE;
using deviceaccess::KIPPEL_VEXA_FUNCTION_GET_PORT;
using deviceaccess::KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION;
using deviceaccess::TByteArray;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;
using deviceaccess::TVersionNumber;

namespace {

TEST_F(ConnectionTest, ConnectFailuresNameTheirCause)
{
    // Nothing should be listening on this port, so the kernel answers the SYN with a refusal at
    // once.
    const uint16_t Closed = UnusedPort();
    EXPECT_EQ(MessageOf<Exception>([&] { IPCon->Connect("127.0.0.1", Closed); }),
              "Could not connect socket: Connection refused");
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    // The top-level domain .invalid is reserved and does not resolve, so this fails in the
    // resolver before any socket connects.
    EXPECT_EQ(MessageOf<Exception>([&] { IPCon->Connect("no-such-host.invalid", 4223); }),
              "Could not resolve host: no-such-host.invalid");
    // The callback thread of the failed attempts serves the connection that follows.
    auto Client = ConnectToPeer();
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_CONNECTED);
    // The message names the peer of the existing connection, not the localhost:1 asked for here.
    EXPECT_EQ(MessageOf<EAlreadyConnectedException>([&] { IPCon->Connect("localhost", 1); }),
              "Already connected to 127.0.0.1:" + std::to_string(Peer.Port()));
}

// A daemon whose accept queue is full drops the first SYN; the kernel's retry about a second
// later gets through once the daemon has accepted. The connection's time-out bounds sends and
// responses, not that handshake.
TEST(ConnectHandshake, SlowerThanTheTimeoutStillConnects)
{
    // Both time-outs are shorter than the 500 ms the daemon waits before accepting, so a handshake
    // bounded by either one would fail.
    for (const uint32_t Timeout : {300u, 100u}) {
        SCOPED_TRACE("time-out " + std::to_string(Timeout) + " ms");
        TFullListener Full;
        std::thread Daemon([&] {
            std::this_thread::sleep_for(milliseconds(500));
            ::close(::accept(Full.ListenDescriptor(), nullptr, nullptr));
        });
        TIPConnection IPCon;
        IPCon.SetTimeout(Timeout);
        const auto Start = Clock::now();
        EXPECT_EQ(MessageOf<Exception>([&] { IPCon.Connect("127.0.0.1", Full.Port()); }), "<nothing raised>");
        // The handshake waited for the daemon's accept: the case is the one meant.
        EXPECT_GE(MsSince(Start), 500);
        EXPECT_TRUE(IPCon.IsConnected());
        // The thread uses Full by reference, so it has to end before Full leaves the scope.
        Daemon.join();
    }
}

TEST_F(ConnectionTest, SetterSendsExactBytesWithoutWaiting)
{
    auto Client = ConnectToPeer();
    const auto Start = Clock::now();
    IO->SetPortConfiguration('a', 0x01, 'o', false);
    EXPECT_LT(MsSince(Start), 1000);
    auto Packet = Client->ReadPacket();
    // The sequence number is the upper half of byte 6: 0x10 >> 4 gives 1.
    const uint8_t Sequence = Packet[6] >> 4;
    EXPECT_GE(Sequence, 1);
    EXPECT_LE(Sequence, 2); // the probe thread may have taken 1
    // The number can be 1 or 2, so byte 6 is set to a fixed value and the comparison below checks
    // the other eleven bytes.
    Packet[6] = 0x10;
    // UID 33968 is 0x84B0, low byte first; then length 12, function 3, and the four arguments 'a',
    // 1, 'o' and false as one byte each.
    EXPECT_EQ(Packet, (TByteArray{0xB0, 0x84, 0x00, 0x00, 0x0C, 0x03, 0x10, 0x00, 0x61, 0x01, 0x6F, 0x00}));
}

TEST_F(ConnectionTest, SequenceNumbersCycleAcrossDevicesAndSkipOnlyTheProbe)
{
    auto Client = ConnectToPeer();
    TKippelVexa Other("b6F", *IPCon);
    std::vector<int> Numbers;
    // Forty packets take the numbers 1 to 15 round more than twice, so the wrap is passed at least
    // two times. Two devices take turns to show that they share one counter.
    for (int i = 0; i < 40; ++i) {
        (i % 2 ? *IO : Other).SetPortConfiguration('a', 1, 'o', false);
        Numbers.push_back(Client->ReadPacket()[6] >> 4);
    }
    int Skips = 0;
    for (size_t i = 1; i < Numbers.size(); ++i) {
        ASSERT_NE(Numbers[i], 0);
        // 14 is followed by 14 % 15 + 1 = 15, and 15 by 15 % 15 + 1 = 1, so 0 is left out.
        const int Expected = Numbers[i - 1] % 15 + 1;
        // A gap means the probe took the number in between. After 14 the expected number is 15; if
        // the probe has it, the packet must carry 1.
        if (Numbers[i] != Expected) {
            ++Skips;
            EXPECT_EQ(Numbers[i], Expected % 15 + 1) << "at " << i;
        }
    }
    // Probes are 5000 ms apart, so a loop this short leaves room for one at most.
    EXPECT_LE(Skips, 1);
}

TEST_F(ConnectionTest, GetterReturnsTheMatchingResponseAndDropsALateOne)
{
    auto Client = ConnectToPeer();
    IPCon->SetTimeout(300);
    EXPECT_EQ(MessageOf<ETimeoutException>([&] { IO->GetPort('a'); }),
              "Did not receive response in time for function ID 2");
    // The request that timed out is kept, because its header is needed later to build an answer
    // with the old sequence number.
    const auto Late = Client->ReadPacket();
    EXPECT_TRUE(Late[6] & 0x08);

    std::atomic<int> Result{-1};
    // The getter blocks until its answer comes, so it runs on its own thread while the test plays
    // the daemon.
    std::thread Caller([&] { Result = IO->GetPort('b'); });
    const auto Request = Client->ReadPacket();
    EXPECT_EQ(Request[8], 'b');
    // Both requests have function ID 2 and the same UID, so the sequence number is what tells the
    // answers apart. If the late one were taken, Result would be 0x11.
    Client->Respond(Late, {0x11}); // the answer to the timed-out request comes now
    Client->Respond(Request, {0x5A});
    Caller.join();
    EXPECT_EQ(Result, 0x5A);
}

TEST_F(ConnectionTest, ResponseSplitIntoSingleBytesOrJoinedArrivesWhole)
{
    auto Client = ConnectToPeer();
    std::atomic<uint32_t> Debounce{0};
    std::thread Caller([&] { Debounce = IO->GetDebouncePeriod(); });
    auto Request = Client->ReadPacket();
    // The answer reuses the request's header so that UID, function and sequence number match. The
    // length becomes 8 + 4 = 12, and the mask clears the flag bits but keeps the sequence number
    // in the upper half.
    TByteArray Response(Request.begin(), Request.begin() + 8);
    Response[4] = 12;
    Response[6] &= 0xF0;
    for (uint8_t Byte : {0x78, 0x56, 0x34, 0x12}) {
        Response.push_back(Byte);
    }
    // The pause after each byte makes it likely that the receiver reads the packet in pieces and
    // has to keep an unfinished one between reads.
    for (uint8_t Byte : Response) {
        Client->Write({Byte});
        std::this_thread::sleep_for(milliseconds(2));
    }
    Caller.join();
    EXPECT_EQ(Debounce, 0x12345678u);

    // Two interrupt callbacks in one write reach the handler as two.
    IO->OnInterrupt([this](TKippelVexa*, char Port, uint8_t Interrupt, uint8_t Value) {
        Log.Add(std::string("interrupt ") + Port + " " + std::to_string(Interrupt) + " " + std::to_string(Value));
    });
    // A callback has sequence number 0, which requests do not use. Length 11 is the 8-byte header
    // plus port, interrupt mask and value.
    const TByteArray One = {0xB0, 0x84, 0, 0, 11, 9, 0, 0, 'a', 0x04, 0x05};
    Client->Write(Concat({One, One}));
    // The entry must appear twice; a receiver that dropped the rest of a read after the first
    // packet would log it once.
    EXPECT_TRUE(Log.WaitFor("interrupt a 4 5", 5000, 2));
}

TEST_F(ConnectionTest, ErrorCodesBecomeNotSupportedWithTheirMessages)
{
    auto Client = ConnectToPeer();
    // The code has two bits, so 1 to 3 are all the errors there are. They raise the same exception
    // type, and the message alone tells them apart.
    const std::pair<uint8_t, const char*> Cases[] = {
        {1, "Got invalid parameter for function ID 5"},
        {2, "Function ID 5 is not supported"},
        {3, "Function ID 5 returned an unknown error"},
    };
    for (const auto& [Code, Message] : Cases) {
        std::string Seen;
        // Seen needs no lock: the thread writes it, and the test reads it after the join.
        std::thread Caller([&] { Seen = MessageOf<ENotSupportedException>([&] { IO->SetDebouncePeriod(100); }); });
        const auto Request = Client->ReadPacket();
        // The period 100 is 0x64 in four bytes, low byte first. The flag checked next is why this
        // setter waits for an answer and can report its error.
        EXPECT_EQ(TByteArray(Request.begin() + 8, Request.end()), (TByteArray{0x64, 0, 0, 0}));
        EXPECT_TRUE(Request[6] & 0x08);
        Client->Respond(Request, {}, Code);
        Caller.join();
        EXPECT_EQ(Seen, Message);
    }
}

TEST_F(ConnectionTest, DisconnectWaitsForTheDisconnectedHandler)
{
    auto Client = ConnectToPeer();
    const auto Start = Clock::now();
    IPCon->Disconnect();
    // The callback thread pauses 100 ms before the disconnected handler, so a shorter time would
    // mean that Disconnect did not wait for it.
    EXPECT_GE(MsSince(Start), 100);
    // Counted without waiting, since the handler must have finished by the time Disconnect
    // returns.
    EXPECT_EQ(Log.Count("disconnected 0"), 1u);
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    EXPECT_TRUE(Client->SeesEnd(2000));
    EXPECT_EQ(MessageOf<ENotConnectedException>([&] { IPCon->Disconnect(); }), "Not connected");
    // Usable again afterwards.
    IPCon->Connect("127.0.0.1", Peer.Port());
    auto Again = Peer.Accept();
    // ConnectToPeer has already logged one "connected 0", so a second one is needed to prove the
    // new connection.
    EXPECT_TRUE(Log.WaitFor("connected 0", 5000, 2));
}

TEST_F(ConnectionTest, HandlersMayCallBackIntoTheirConnection)
{
    auto Client = ConnectToPeer();
    std::atomic<int> Seen{-1};
    std::atomic<int64_t> DisconnectMs{-1};
    // This runs on the callback thread. The getter can finish only if another thread receives its
    // answer, and Disconnect cannot wait here for the disconnected handler, which has to run after
    // this one returns.
    IO->OnInterrupt([&](TKippelVexa* Sender, char, uint8_t, uint8_t) {
        Seen = Sender->GetPort('a'); // a getter inside a handler
        IPCon->Enumerate();
        const auto Start = Clock::now();
        IPCon->Disconnect(); // returns at once inside a handler
        DisconnectMs = MsSince(Start);
        Log.Add("handler done");
    });
    Client->Write({0xB0, 0x84, 0, 0, 11, 9, 0, 0, 'a', 1, 1});
    // The handler is now blocked in its getter, so the test thread must answer before the
    // enumerate request can follow.
    const auto Request = Client->ReadPacket();
    EXPECT_EQ(Request[5], KIPPEL_VEXA_FUNCTION_GET_PORT);
    Client->Respond(Request, {0x42});
    EXPECT_EQ(Client->ReadPacket()[5], IPCON_FUNCTION_ENUMERATE);
    ASSERT_TRUE(Log.WaitFor("handler done"));
    EXPECT_TRUE(Log.WaitFor("disconnected 0"));
    EXPECT_EQ(Seen, 0x42);
    EXPECT_LT(DisconnectMs, 100);
    const auto Events = Log.All();
    // The disconnected event comes last because the callback thread was still busy with the
    // interrupt handler when Disconnect was called.
    EXPECT_EQ(Events.back(), "disconnected 0");
}

// Handlers run one at a time only on one callback thread. Disconnect(); Connect(); in a handler
// starts a new callback thread while the old one still runs that handler: the new connection's
// OnConnected runs meanwhile, and the old thread's OnDisconnected comes after it, with the new
// connection open.
TEST_F(ConnectionTest, ReconnectingInsideAHandlerStartsANewCallbackThreadAtOnce)
{
    auto Client = ConnectToPeer();
    std::atomic<bool> SawNewConnected{false};
    IPCon->OnDisconnected([this](TIPConnection* Sender, uint8_t Reason) {
        Log.Add("disconnected " + std::to_string(Reason) + (Sender->IsConnected() ? " while connected" : ""));
    });
    IO->OnInterrupt([&](TKippelVexa*, char, uint8_t, uint8_t) {
        IPCon->Disconnect();
        IPCon->Connect("127.0.0.1", Peer.Port());
        // Still inside this handler: the new connection's handler runs on its own thread.
        SawNewConnected = Log.WaitFor("connected 0", 5000, 2);
        Log.Add("handler done");
    });
    Client->Write({0xB0, 0x84, 0, 0, 11, 9, 0, 0, 'a', 1, 1});
    const auto Again = Peer.Accept();
    ASSERT_TRUE(Log.WaitFor("disconnected 0 while connected"));
    EXPECT_TRUE(SawNewConnected);
    EXPECT_EQ(Log.All(), (std::vector<std::string>{"connected 0", "connected 0", "handler done",
                                                   "disconnected 0 while connected"}));
}

// A connection deleted from its own handler cannot be destroyed: its destructor waits for the
// callback thread it runs on. The program ends at once, naming the mistake, instead of hanging
// without a word.
TEST(ConnectionMisuseDeathTest, DestroyedFromItsOwnHandlerEndsNamingTheMistake)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool DisconnectFirst : {false, true}) {
        SCOPED_TRACE(DisconnectFirst ? "after Disconnect in the handler" : "while connected");
        EXPECT_DEATH(
            {
                const rlimit NoCore{}; // the abort leaves no core file behind
                ::setrlimit(RLIMIT_CORE, &NoCore);
                TScriptedPeer Peer;
                auto* IPCon = new TIPConnection;
                IPCon->OnConnected([IPCon, DisconnectFirst](TIPConnection*, uint8_t) {
                    if (DisconnectFirst) {
                        IPCon->Disconnect(); // the callback thread is left to end by itself
                    }
                    delete IPCon;
                });
                IPCon->Connect("127.0.0.1", Peer.Port());
                const auto Client = Peer.Accept();
                // Where the mistake is not caught, the handler hangs and this returns alive.
                std::this_thread::sleep_for(std::chrono::seconds(10));
            },
            "TIPConnection destroyed from one of its own handlers, on its callback thread");
    }
}

TEST_F(ConnectionTest, ThrowingHandlerDoesNotStopLaterOnes)
{
    auto Client = ConnectToPeer();
    std::atomic<int> Calls{0};
    IO->OnInterrupt([&](TKippelVexa*, char, uint8_t, uint8_t) {
        // The first call throws and the second reaches the log. An exception that left the
        // callback thread's function would end the whole process through std::terminate.
        if (++Calls == 1) {
            throw std::runtime_error("handler failure");
        }
        Log.Add("second");
    });
    const TByteArray Callback = {0xB0, 0x84, 0, 0, 11, 9, 0, 0, 'a', 1, 1};
    Client->Write(Callback);
    Client->Write(Callback);
    EXPECT_TRUE(Log.WaitFor("second"));
}

TEST_F(ConnectionTest, EnumerateCallbacksAreDecodedAndShortOnesDropped)
{
    auto Client = ConnectToPeer();
    IPCon->OnEnumerate([&](TIPConnection*, const std::string& UID, const std::string& Connected, char Position,
                           const TVersionNumber& Hardware, const TVersionNumber& Firmware, uint16_t Identifier,
                           uint8_t Type) {
        Log.Add("enumerate " + UID + "|" + Connected + "|" + Position + "|" + std::to_string(Hardware[0]) +
                std::to_string(Hardware[1]) + std::to_string(Hardware[2]) + "|" + std::to_string(Firmware[0]) +
                std::to_string(Firmware[1]) + std::to_string(Firmware[2]) + "|" + std::to_string(Identifier) + "|" +
                std::to_string(Type));
    });
    IPCon->Enumerate();
    auto Request = Client->ReadPacket();
    EXPECT_EQ(Request.size(), 8u);
    EXPECT_EQ(Request[5], IPCON_FUNCTION_ENUMERATE);
    // No answer is asked for: devices report themselves through separate enumerate callbacks.
    EXPECT_EQ(Request[6] & 0x0F, 0);

    // After the 8-byte header come two 8-byte text fields, the position, three bytes each for the
    // hardware and firmware versions, a 2-byte identifier and the type: 8 + 16 + 1 + 6 + 2 + 1 =
    // 34.
    TByteArray Announce = {0, 0, 0, 0, 34, 253, 0, 0,   'b', '6', 'E', 0, 0, 0, 0,  0, 0,
                           0, 0, 0, 0, 0,  0,   0, 'a', 1,   0,   0,   2, 0, 3, 28, 0, 0};
    // The type byte is cut off and the length byte lowered to match, so the packet is framed
    // correctly and has to be dropped for its size.
    TByteArray Short(Announce.begin(), Announce.begin() + 33);
    Short[4] = 33;
    // The short one goes first, so once the whole one is in the log the short one has been dealt
    // with and the count below is final.
    Client->Write(Short);
    Client->Write(Announce);
    EXPECT_TRUE(Log.WaitFor("enumerate b6E||a|100|203|28|0"));
    EXPECT_EQ(Log.All().size(), 2u); // connected, and the one whole announcement
}

TEST_F(ConnectionTest, LengthByteBelowEightEndsTheConnectionAsAnError)
{
    // Without this the loss would lead to reconnect attempts, and the state checked at the end
    // could be pending instead of disconnected.
    IPCon->SetAutoReconnect(false);
    auto Client = ConnectToPeer();
    // A length of 5 is less than the header itself, so the start of the next packet cannot be
    // found and the stream is given up. Reason 1 marks an error, where a requested disconnect
    // gives 0.
    Client->Write({0xB0, 0x84, 0, 0, 5, 9, 0, 0});
    EXPECT_TRUE(Log.WaitFor("disconnected 1"));
    EXPECT_TRUE(Client->SeesEnd(2000));
    EXPECT_EQ(IPCon->GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
}

TEST_F(ConnectionTest, ProbeGoesOutAfterSilenceAndNotWhileTrafficFlows)
{
    auto Client = ConnectToPeer();
    // Traffic every second keeps the probe away for a whole interval and more.
    const auto Start = Clock::now();
    // 6000 ms is longer than the 5000 ms interval, so a probe that ignored traffic would turn up
    // as a wrong function ID in this loop.
    while (MsSince(Start) < 6000) {
        IO->SetPortConfiguration('a', 1, 'o', false);
        ASSERT_EQ(Client->ReadPacket()[5], KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION);
        std::this_thread::sleep_for(milliseconds(1000));
    }
    // Then silence: a probe comes within two intervals, exactly 8 bytes with function ID 128.
    const auto Silence = Clock::now();
    // The limit of 11000 ms is two intervals of 5000 ms with some room to spare.
    const auto Probe = Client->ReadPacket(11000);
    EXPECT_GE(MsSince(Silence), 4000);
    EXPECT_EQ(Probe.size(), 8u);
    EXPECT_EQ(Probe[5], IPCON_FUNCTION_DISCONNECT_PROBE);
    EXPECT_EQ(GetUIDFromData(Probe), 0u);
    EXPECT_FALSE(GetResponseExpectedFromData(Probe));
    // And the next one 5000 ms later, with the same bytes.
    const auto Next = Clock::now();
    // The comparison includes byte 6, so both probes must carry the same sequence number.
    EXPECT_EQ(Client->ReadPacket(8000), Probe);
    EXPECT_GE(MsSince(Next), 4000);
}

} // namespace
