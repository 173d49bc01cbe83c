// Catches a daemon that answers with wrong bytes or at the wrong time, answers what it must not,
// loses callbacks for a second client, misreads a key press, or ignores a control command.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/SimProcess.h"

using deviceaccess::TByteArray;

namespace {

using namespace simtest;

// The daemon's answer spelled as it goes on the wire: length byte, function ID, byte 6 (sequence
// number and response-expected flag) and byte 7 (error code).
TByteArray Response(uint8_t Length, uint8_t FunctionID, uint8_t Byte6, uint8_t Byte7, const TByteArray& Payload = {})
{
    // Byte6 gives its high four bits as the sequence number and bit 0x08 as the flag; Byte7 gives
    // its top two bits as the error code. 0x68 becomes sequence 6 with the flag set, 0x60 the same
    // with it clear, and 0x80 in Byte7 error 2. The other bits of both bytes are dropped, so an
    // expectation cannot be written with them.
    return TPacket(FunctionID, Payload)
        .Sequence(static_cast<uint8_t>(Byte6 >> 4))
        .ResponseExpected((Byte6 & 0x08) != 0)
        .ErrorCode(static_cast<uint8_t>(Byte7 >> 6))
        .Length(Length);
}

// Gives each test its own daemon with one client and one control connection, so that faults, line
// levels and counters left by one test cannot reach the next.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The daemon comes first: both connections need the ports it reports.
        Sim.emplace();
        Client.emplace(Sim->Port);
        Control.emplace(Sim->ControlPort);
    }

    void TearDown() override
    {
        // Both connections are closed before the stop, and the exit status is checked for each
        // test that uses this fixture.
        Client.reset();
        Control.reset();
        EXPECT_EQ(Sim->Stop(), 0) << "vexasim did not exit cleanly";
    }

    // Sends one request and returns the next packet on that connection, whatever it is. Nothing is
    // matched by sequence number, so a callback or late answer still waiting there is returned
    // instead. The tests use this: an answer that should not have been sent turns up in place of
    // the expected one.
    TByteArray Call(const TByteArray& Request, TClient* Via = nullptr)
    {
        TClient& C = Via ? *Via : *Client;
        EXPECT_TRUE(C.Send(Request));
        // A timeout becomes an empty array, which fails the caller's comparison instead of ending
        // the test here.
        return C.Receive().value_or(TByteArray{});
    }

    // Asks over the control connection, so the request adds nothing to the packets the client
    // sees. Three characters, "ok ", are cut off before parsing. A different answer is recorded as
    // a failure, but parsing is still tried, because a fatal assertion cannot be used in a
    // function that returns a value.
    nlohmann::json State()
    {
        const std::string Answer = (*Control)("state");
        EXPECT_EQ(Answer.rfind("ok ", 0), 0u) << Answer;
        return nlohmann::json::parse(Answer.substr(3));
    }

    // Optional, so that SetUp can build them in order and a test can replace a client whose
    // connection the daemon has closed.
    std::optional<TSimProcess> Sim;
    std::optional<TClient> Client;
    std::optional<TControl> Control;
};

TEST_F(Daemon, EveryFunctionAnswersWithItsExactLayout)
{
    // The steps run in order on one daemon, each on the lines the earlier ones left. Making a2 an
    // output (mask 0x04) takes port a's direction from 0xFF to 0xFB; driving it low makes the
    // level read 0xFB, and function 13 with mask and value 0x04 raises it to 0xFF again. Moving a
    // row changes the answers expected after it. Sequence numbers go up to 15, the most four bits
    // hold, and then start again at 1.
    const std::pair<TByteArray, TByteArray> Steps[] = {
        {Request(255, {}, true, 1), Response(33, 255, 0x18, 0, {0x62, 0x36, 0x45, 0,   0, 0, 0, 0, 0, 0, 0,    0,   0,
                                                                0,    0,    0,    'a', 1, 0, 0, 2, 0, 3, 0x1C, 0x00})},
        {Request(4, {'a'}, true, 2), Response(10, 4, 0x28, 0, {0xFF, 0xFF})},
        {Request(3, {'a', 0x04, 'o', 1}, true, 3), Response(8, 3, 0x38, 0)},
        {Request(4, {'a'}, true, 4), Response(10, 4, 0x48, 0, {0xFB, 0xFF})},
        {Request(3, {'a', 0x04, 'o', 0}, true, 5), Response(8, 3, 0x58, 0)},
        {Request(2, {'a'}, true, 6), Response(9, 2, 0x68, 0, {0xFB})},
        {Request(1, {'a', 0x00}, true, 7), Response(8, 1, 0x78, 0)}, // pull-ups off: inputs still read high
        {Request(4, {'a'}, true, 8), Response(10, 4, 0x88, 0, {0xFB, 0x00})},
        {Request(13, {'a', 0x04, 0x04}, true, 9), Response(8, 13, 0x98, 0)},
        {Request(2, {'a'}, true, 10), Response(9, 2, 0xA8, 0, {0xFF})},
        {Request(5, {0x64, 0, 0, 0}, true, 11), Response(8, 5, 0xB8, 0)},
        {Request(6, {}, true, 12), Response(12, 6, 0xC8, 0, {0x64, 0, 0, 0})},
        {Request(7, {'b', 0x03}, true, 13), Response(8, 7, 0xD8, 0)},
        {Request(8, {'b'}, true, 14), Response(9, 8, 0xE8, 0, {0x03})},
        {Request(10, {'b', 0x03, 0x01, 0xDC, 0x05, 0, 0}, true, 15), Response(8, 10, 0xF8, 0)}, // inputs: no monoflop
        {Request(11, {'b', 0}, true, 1), Response(17, 11, 0x18, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    // Byte 5 of a request is its function ID and the high half of byte 6 its sequence number,
    // which together name the failing row.
    for (const auto& [Req, Expected] : Steps) {
        EXPECT_EQ(Call(Req), Expected) << "function " << int(Req[5]) << ", sequence " << (Req[6] >> 4);
    }
}

TEST_F(Daemon, PlonderSetUpAndCOnPressLeaveTheLinesAsConfigured)
{
    // The six set-up requests of the switch panel, then C On pressed and released.
    const TByteArray SetUp[] = {{0xB0, 0x84, 0, 0, 0x0C, 0x03, 0x10, 0, 0x61, 0x01, 0x6F, 0x00},
                                {0xB0, 0x84, 0, 0, 0x0C, 0x03, 0x20, 0, 0x61, 0x02, 0x6F, 0x00},
                                {0xB0, 0x84, 0, 0, 0x0C, 0x03, 0x30, 0, 0x61, 0x04, 0x6F, 0x00},
                                {0xB0, 0x84, 0, 0, 0x0C, 0x03, 0x40, 0, 0x61, 0x08, 0x6F, 0x00},
                                {0xB0, 0x84, 0, 0, 0x0C, 0x03, 0x50, 0, 0x62, 0x01, 0x6F, 0x00},
                                {0xB0, 0x84, 0, 0, 0x0C, 0x03, 0x60, 0, 0x62, 0x02, 0x6F, 0x00}};
    // Byte 6 of these requests, 0x10 to 0x60, has the response flag clear, so nothing is answered
    // and the first packet to arrive belongs to the Call below.
    for (const auto& R : SetUp) {
        ASSERT_TRUE(Client->Send(R));
    }
    EXPECT_EQ(Call(Request(4, {'a'}, true, 7)), Response(10, 4, 0x78, 0, {0xF0, 0xF0}));
    EXPECT_EQ(Call(Request(4, {'b'}, true, 8)), Response(10, 4, 0x88, 0, {0xFC, 0xFC}));
    ASSERT_TRUE(Client->Send(Request(3, {'a', 0x04, 'o', 1}, false, 9)));
    ASSERT_TRUE(Client->Send(Request(3, {'b', 0x02, 'o', 1}, false, 10)));
    // The press raises a2 and b1: 0xF0 | 0x04 is 0xF4, and 0xFC | 0x02 is 0xFE.
    EXPECT_EQ(Call(Request(2, {'a'}, true, 11)), Response(9, 2, 0xB8, 0, {0xF4}));
    EXPECT_EQ(Call(Request(2, {'b'}, true, 12)), Response(9, 2, 0xC8, 0, {0xFE}));
}

TEST_F(Daemon, BadArgumentsGetErrorOneAndUnknownFunctionsErrorTwo)
{
    const std::pair<TByteArray, uint8_t> Cases[] = {
        {Request(2, {'c'}), 1},               // no port c
        {Request(1, {'B', 0x01}), 1},         // ports are lower case
        {Request(3, {'a', 0x01, 'x', 0}), 1}, // direction neither i nor o
        {Request(11, {'a', 8}), 1},           // pin above 7
        {Request(2, {'a', 0}), 1},            // one byte too long
        {Request(3, {'a', 0x01, 'o'}), 1},    // one byte too short
        {Request(255, {0}), 1},
        {Request(14, {}), 2},
        {Request(0, {}), 2},
        {Request(9, {'a', 1, 1}), 2}, // a callback ID is no function
        {Request(128, {}), 2},        // the probe, sent to the board instead of UID 0
    };
    // An error answer is a bare header of 8 bytes with the code in the top two bits of byte 7: 1
    // gives 0x40, 2 gives 0x80. 0x18 is sequence 1 with the response flag set.
    for (const auto& [Req, Code] : Cases) {
        EXPECT_EQ(Call(Req), Response(8, Req[5], 0x18, static_cast<uint8_t>(Code << 6)))
            << "function " << int(Req[5]) << " length " << Req.size();
    }
}

TEST_F(Daemon, EnumerateAnnouncesTheBoardAndUidOptionRenamesIt)
{
    // Addressed to UID 0 and with the response flag clear, yet answered: the reply is a callback
    // (0xFD), not a response.
    const TByteArray Enumerate = {0, 0, 0, 0, 0x08, 0xFE, 0x10, 0x00};
    // These 18 bytes follow the 8-byte UID text, which with the 8-byte header makes 34. The last
    // one is the enumeration type, 0 when a client asked.
    const TByteArray Identity = {0, 0, 0, 0, 0, 0, 0, 0, 'a', 1, 0, 0, 2, 0, 3, 0x1C, 0x00, 0x00};
    EXPECT_EQ(Call(Enumerate), TPacket(0xFD, Concat({{0x62, 0x36, 0x45, 0, 0, 0, 0, 0}, Identity})).Length(34).Bytes());

    TSimProcess Other({"--quiet", "--uid", "7xwQ9g"});
    TClient OtherClient(Other.Port);
    // The header is spelled out because this daemon's board has UID 0xFFFFFFFF, while Response
    // builds packets for the usual one.
    EXPECT_EQ(Call(Enumerate, &OtherClient),
              Concat({{0xFF, 0xFF, 0xFF, 0xFF, 34, 0xFD, 0, 0}, {'7', 'x', 'w', 'Q', '9', 'g', 0, 0}, Identity}));
    // b6E is not on that daemon: the request goes unanswered, and the next one is answered.
    ASSERT_TRUE(OtherClient.Send(Request(2, {'a'}, true, 1)));
    // Had the request before it been answered, Call would return that packet with sequence 1 and
    // not match 0x28.
    EXPECT_EQ(Call(Request(2, {'a'}, true, 2, 0xFFFFFFFF), &OtherClient),
              Concat({{0xFF, 0xFF, 0xFF, 0xFF, 9, 2, 0x28, 0, 0xFF}}));
    // TearDown stops just the fixture's own daemon, so this one's exit status is checked here.
    EXPECT_EQ(Other.Stop(), 0);
}

TEST_F(Daemon, NoAnswerForAClearFlagAnUnknownUidOrTheProbe)
{
    ASSERT_TRUE(Client->Send(Request(2, {'a'}, false, 1)));
    // 33969 is one above the board's own UID, 33968.
    ASSERT_TRUE(Client->Send(Request(2, {'a'}, true, 2, 33969)));
    ASSERT_TRUE(Client->Send({0, 0, 0, 0, 0x08, 0x80, 0x30, 0x00}));
    ASSERT_TRUE(Client->Send(Request(14, {}, false, 4))); // unsupported, but no one asked
    // The four requests above carry sequences 1 to 4. An answer to one of them would arrive first
    // and fail the comparison with sequence 5; the wait that follows catches one that comes late.
    EXPECT_EQ(Call(Request(2, {'a'}, true, 5)), Response(9, 2, 0x58, 0, {0xFF}));
    EXPECT_FALSE(Client->Receive(milliseconds(200)));
}

TEST_F(Daemon, MonoflopAndInterruptCallbacksReachEveryClientInTime)
{
    // Connected before anything is triggered, and it sends no request itself: what it receives are
    // callbacks caused by the other client and by the control command.
    TClient Second(Sim->Port);
    // A monoflop needs its line to be an output, so a0 is made one, driven low. The next two
    // requests set a debounce period of 150 ms and turn on the interrupt for b0.
    ASSERT_EQ(Call(Request(3, {'a', 0x01, 'o', 0}, true, 1)).size(), 8u);
    ASSERT_EQ(Call(Request(5, {150, 0, 0, 0}, true, 2)).size(), 8u);
    ASSERT_EQ(Call(Request(7, {'b', 0x01}, true, 3)).size(), 8u);

    // Taken before the request goes out, so the measured time covers the whole 200 ms of the
    // monoflop.
    auto Start = Clock::now();
    ASSERT_EQ(Call(Request(10, {'a', 0x01, 0x01, 200, 0, 0, 0}, true, 4)).size(), 8u);
    const TByteArray Running = Call(Request(11, {'a', 0}, true, 5));
    ASSERT_EQ(Running.size(), 17u);
    // The payload starts at byte 8: the level, then the time in four bytes, lowest first, then the
    // time remaining in four more from byte 13.
    EXPECT_EQ(TByteArray(Running.begin() + 8, Running.begin() + 13), (TByteArray{1, 200, 0, 0, 0}));
    // The two lower bytes are enough for a remaining time of at most 200.
    const uint32_t Remaining = Running[13] | Running[14] << 8;
    EXPECT_GT(Remaining, 0u);
    EXPECT_LE(Remaining, 200u);
    // The callback carries port, line mask and the port's level: 0xFE is a0 low again after the
    // pulse.
    const TByteArray Done = TPacket(12, {'a', 0x01, 0xFE}).Length(11);
    EXPECT_EQ(Client->Receive(), Done);
    // A lower bound with 10 ms of slack and no upper one, so a slow machine does not fail the
    // test.
    EXPECT_GE(Clock::now() - Start, milliseconds(190));
    EXPECT_EQ(Second.Receive(), Done);
    EXPECT_EQ(Call(Request(2, {'a'}, true, 6)), Response(9, 2, 0x68, 0, {0xFE}));

    Start = Clock::now();
    ASSERT_EQ((*Control)("input b 0x01 0"), "ok");
    const TByteArray Interrupt = TPacket(9, {'b', 0x01, 0xFE}).Length(11);
    EXPECT_EQ(Client->Receive(), Interrupt);
    // The change is reported after the debounce period of 150 ms, again with 10 ms of slack.
    EXPECT_GE(Clock::now() - Start, milliseconds(140));
    EXPECT_EQ(Second.Receive(), Interrupt);
    EXPECT_FALSE(Client->Receive(milliseconds(300))); // one change, one callback
}

TEST(DaemonTerminal, ShowsTheCOnPressWithItsHoldTime)
{
    // The process ID keeps test processes that run at the same time from sharing a log, and
    // removing a leftover keeps old entries out of the counts below.
    const std::string LogPath = ::testing::TempDir() + "vexasim-press-" + std::to_string(getpid()) + ".jsonl";
    std::remove(LogPath.c_str());
    TSimProcess Sim({"--log", LogPath});
    TClient Client(Sim.Port);
    EXPECT_EQ(Sim.ReadLine(ANSWER_TIMEOUT), "sockets  A off  B off  C off  D off");
    // C On is two lines high together, a2 and b1. Both requests go out in one send, and the
    // release below does the same.
    ASSERT_TRUE(
        Client.Send(Concat({Request(3, {'a', 0x04, 'o', 1}, false, 1), Request(3, {'b', 0x02, 'o', 1}, false, 2)})));
    // The hold starts when the daemon takes the press, which a loaded machine may delay: an
    // answer to a later request shows it has.
    ASSERT_TRUE(Client.Send(Request(2, {'a'}, true, 15)));
    ASSERT_TRUE(Client.Receive());
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(
        Client.Send(Concat({Request(3, {'a', 0x04, 'o', 0}, false, 3), Request(3, {'b', 0x02, 'o', 0}, false, 4)})));
    const auto Line = Sim.ReadLine(ANSWER_TIMEOUT);
    ASSERT_TRUE(Line);
    EXPECT_NE(Line->find("C   On     held "), std::string::npos) << *Line;
    EXPECT_NE(Line->find("sockets  A off  B off  C ON   D off"), std::string::npos) << *Line;
    // The daemon has exited before its log is read, so no entry is still to be written.
    EXPECT_EQ(Sim.Stop(), 0);

    std::ifstream Log(LogPath);
    int Presses = 0, Incoming = 0;
    for (std::string Text; std::getline(Log, Text);) {
        const auto Entry = nlohmann::json::parse(Text);
        ASSERT_TRUE(Entry.contains("t_us"));
        // The default value covers entries without this field, such as those for packets.
        if (Entry.value("event", "") == "press") {
            ++Presses;
            EXPECT_EQ(Entry["sockets"], "C");
            EXPECT_EQ(Entry["action"], "On");
            EXPECT_GE(Entry["hold_ms"].get<int>(), 290);
            EXPECT_LT(Entry["hold_ms"].get<int>(), 3000);
            EXPECT_EQ(Entry["states"]["C"], true);
        }
        // Only function 3 is counted. The read with sequence 15 between press and release is
        // passed over, so the count runs 1 to 4 in step with the sequence numbers.
        if (Entry.value("dir", "") == "in" && Entry["fid"] == 3) {
            ++Incoming;
            EXPECT_EQ(Entry["uid"], "b6E");
            EXPECT_EQ(Entry["uid_num"], 33968);
            EXPECT_EQ(Entry["len"], 12);
            EXPECT_EQ(Entry["fid"], 3);
            EXPECT_EQ(Entry["seq"], Incoming);
            EXPECT_EQ(Entry["response_expected"], false);
            EXPECT_EQ(Entry["err"], 0);
            // The first two payload bytes in hex are port and mask. Odd requests go to port a with
            // mask 0x04 ("6104"), even ones to port b with mask 0x02 ("6202").
            EXPECT_EQ(Entry["payload"].get<std::string>().substr(0, 4), Incoming % 2 ? "6104" : "6202");
        }
    }
    EXPECT_EQ(Presses, 1);
    EXPECT_EQ(Incoming, 4);
    std::remove(LogPath.c_str());
}

TEST_F(Daemon, StateReportsLinesSocketsAndClientsAndInputSetsLevels)
{
    auto S = State();
    EXPECT_EQ(S["clients"], 1);
    EXPECT_EQ(S["ports"]["a"]["direction"], 0xFF);
    EXPECT_EQ(S["sockets"]["C"], false);
    // Mask 0x0f limits the change to the lower four lines, so port a goes from 0xFF to 0xF5.
    // Driving a7 low as an output then gives level 0x75 and direction 0x7F.
    ASSERT_EQ((*Control)("input a 0x0f 0x05"), "ok");
    ASSERT_TRUE(Client->Send(Request(3, {'a', 0x80, 'o', 0}, false)));
    EXPECT_EQ(Call(Request(2, {'a'}, true, 2)), Response(9, 2, 0x28, 0, {0x75}));
    S = State();
    EXPECT_EQ(S["ports"]["a"]["level"], 0x75);
    EXPECT_EQ(S["ports"]["a"]["direction"], 0x7F);
}

TEST_F(Daemon, DropClosesEveryClientGracefullyOrWithAReset)
{
    for (const std::string Mode : {"graceful", "reset"}) {
        TClient Second(Sim->Port);
        ASSERT_EQ(Call(Request(2, {'a'}), &Second).size(), 9u); // accepted and served before the drop
        EXPECT_EQ((*Control)("drop " + Mode), "ok dropped 2");
        EXPECT_EQ(Client->WaitForClose(), Mode == "graceful" ? "eof" : "reset");
        EXPECT_EQ(Second.WaitForClose(), Mode == "graceful" ? "eof" : "reset");
        // The drop closed this connection too. A new one brings the next round back to two
        // clients, which the "ok dropped 2" above counts on.
        Client.emplace(Sim->Port);
    }
    EXPECT_EQ(Call(Request(2, {'a'})).size(), 9u);
}

TEST_F(Daemon, PauseAndRestartStopListeningForAWhile)
{
    ASSERT_EQ((*Control)("pause 600"), "ok");
    // Taken after the command was answered, when the pause may already be running; hence 550 ms
    // below and not the full 600.
    const auto Start = Clock::now();
    EXPECT_LT(TryConnectLoopback(Sim->Port), 0);
    EXPECT_EQ(Call(Request(2, {'a'})).size(), 9u); // who is connected stays served
    int Fd = -1;
    while (Fd < 0 && Clock::now() - Start < milliseconds(10000)) {
        std::this_thread::sleep_for(milliseconds(20));
        Fd = TryConnectLoopback(Sim->Port);
    }
    EXPECT_GE(Clock::now() - Start, milliseconds(550));
    ASSERT_GE(Fd, 0);
    close(Fd);
    // The probe connection just closed may still be counted for a moment. Without this wait,
    // restart could report two dropped clients instead of one.
    for (int i = 0; i < 500 && State()["clients"] != 1; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }

    EXPECT_EQ((*Control)("restart 1000"), "ok dropped 1");
    EXPECT_EQ(Client->WaitForClose(), "eof");
    EXPECT_LT(TryConnectLoopback(Sim->Port), 0);
    // The control port goes on answering while the client port is not listening, which is how the
    // loop below can watch for its return.
    EXPECT_EQ(State()["listening"], false);
    for (int i = 0; i < 500 && !State()["listening"].get<bool>(); ++i) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    Client.emplace(Sim->Port);
    EXPECT_EQ(Call(Request(2, {'a'})).size(), 9u);
}

TEST_F(Daemon, FaultsShapeTheAnswers)
{
    ASSERT_EQ((*Control)("delay 300"), "ok");
    auto Start = Clock::now();
    EXPECT_EQ(Call(Request(2, {'a'}, true, 1)), Response(9, 2, 0x18, 0, {0xFF}));
    EXPECT_GE(Clock::now() - Start, milliseconds(290));
    ASSERT_EQ((*Control)("delay 0"), "ok");

    ASSERT_EQ((*Control)("mute on"), "ok");
    // This request is lost for good, not held back: after "mute off" the next packet has sequence
    // 3.
    ASSERT_TRUE(Client->Send(Request(2, {'a'}, true, 2)));
    EXPECT_FALSE(Client->Receive(milliseconds(300)));
    ASSERT_EQ((*Control)("mute off"), "ok");
    EXPECT_EQ(Call(Request(2, {'a'}, true, 3)), Response(9, 2, 0x38, 0, {0xFF}));

    ASSERT_EQ((*Control)("error 3"), "ok");
    // The forced code 3 sits in the top two bits (0xC0) and replaces the normal result: a bare
    // 8-byte header with no level byte.
    EXPECT_EQ(Call(Request(2, {'a'}, true, 4)), Response(8, 2, 0x48, 0xC0));
    ASSERT_EQ((*Control)("error off"), "ok");
    // With the forced error off, the daemon's own code for an unknown function, 2, shows again as
    // 0x80.
    EXPECT_EQ(Call(Request(14, {}, true, 5)), Response(8, 14, 0x58, 0x80));

    ASSERT_EQ((*Control)("always-answer on"), "ok");
    // The request had its response flag clear, and the answer keeps it so: 0x60, not 0x68.
    EXPECT_EQ(Call(Request(3, {'a', 0x01, 'o', 0}, false, 6)), Response(8, 3, 0x60, 0));
    ASSERT_EQ((*Control)("clear"), "ok");
    // Goes unanswered once "clear" has ended always-answer, so the packet read next must have
    // sequence 8. Its level 0xFE is a0 driven low by these requests.
    ASSERT_TRUE(Client->Send(Request(3, {'a', 0x01, 'o', 0}, false, 7)));
    EXPECT_EQ(Call(Request(2, {'a'}, true, 8)), Response(9, 2, 0x88, 0, {0xFE}));
}

// A daemon back before its board: clients are accepted and enumeration answered without the
// board, whose requests are neither applied nor answered, until the time is up. Every client hears
// of the board's going and return by enumerate callbacks (types 2 and 1).
TEST_F(Daemon, HideRunsTheDaemonWithoutItsBoardForAWhile)
{
    const TByteArray Enumerate = {0, 0, 0, 0, 0x08, 0xFE, 0x10, 0x00};
    // Gives the enumeration type, the last of the 34 bytes, or -1 for a timeout or another kind of
    // packet.
    const auto Announced = [](const std::optional<TByteArray>& Packet) {
        return Packet && Packet->size() == 34 && (*Packet)[5] == 0xFD ? (*Packet)[33] : -1;
    };
    ASSERT_EQ((*Control)("hide 1500"), "ok");
    EXPECT_EQ(Announced(Client->Receive()), 2);
    EXPECT_GT(State()["faults"]["hidden_ms"].get<int>(), 0);
    // Connects after the board has gone, so it gets no type 2 callback, and the three requests
    // that follow must leave it with nothing to read.
    TClient Newcomer(Sim->Port);
    ASSERT_TRUE(Newcomer.Send(Enumerate));
    ASSERT_TRUE(Newcomer.Send(Request(3, {'a', 0x01, 'o', 1}, true, 2)));
    ASSERT_TRUE(Newcomer.Send(Request(2, {'a'}, true, 3)));
    EXPECT_FALSE(Newcomer.Receive(milliseconds(300)));
    EXPECT_EQ(State()["ports"]["a"]["direction"], 0xFF) << "a request to a missing board was applied";

    EXPECT_EQ(Announced(Newcomer.Receive(milliseconds(20000))), 1);
    EXPECT_EQ(Announced(Client->Receive(milliseconds(20000))), 1);
    EXPECT_EQ(State()["faults"]["hidden_ms"], 0);
    EXPECT_EQ(Call(Request(2, {'a'}, true, 4), &Newcomer), Response(9, 2, 0x48, 0, {0xFF}));
    EXPECT_EQ(Announced(Call(Enumerate, &Newcomer)), 0);

    // An hour, so that within the test it is "clear" that brings the board back. The type 0 answer
    // above went to the client that asked; this one's next packet is type 2.
    ASSERT_EQ((*Control)("hide 3600000"), "ok");
    EXPECT_EQ(Announced(Client->Receive()), 2);
    ASSERT_EQ((*Control)("clear"), "ok");
    EXPECT_EQ(State()["faults"]["hidden_ms"], 0);
    EXPECT_EQ(Call(Request(2, {'a'}, true, 5)), Response(9, 2, 0x58, 0, {0xFF}));
    EXPECT_EQ((*Control)("hide"), "fail hide: usage: hide MS");
}

TEST_F(Daemon, SplitWritesEveryByteOnItsOwn)
{
    // A baseline, since the daemon counts its writes from its start. The 33-byte answer takes 33
    // writes while split and one more afterwards, 34 in all; asking for the state adds none.
    const auto Before = State()["tcp_writes"].get<uint64_t>();
    ASSERT_EQ((*Control)("split on"), "ok");
    EXPECT_EQ(Call(Request(255, {})).size(), 33u);
    EXPECT_EQ(State()["tcp_writes"].get<uint64_t>() - Before, 33u);
    ASSERT_EQ((*Control)("split off"), "ok");
    EXPECT_EQ(Call(Request(255, {})).size(), 33u);
    EXPECT_EQ(State()["tcp_writes"].get<uint64_t>() - Before, 34u);
}

TEST_F(Daemon, InjectAndFloodReachEveryClient)
{
    TClient Second(Sim->Port);
    // Makes sure the second connection has been accepted, since inject and flood report how many
    // clients they reach.
    ASSERT_EQ(State()["clients"], 2);
    EXPECT_EQ((*Control)("inject b0840000 05 01"), "ok injected 6 bytes to 2 clients");
    // Read as raw bytes, because a length byte of 5 is less than the 8-byte header and cannot be
    // framed as a packet.
    EXPECT_EQ(Client->ReceiveBytes(6), (TByteArray{0xB0, 0x84, 0, 0, 5, 1}));
    EXPECT_EQ(Second.ReceiveBytes(6), (TByteArray{0xB0, 0x84, 0, 0, 5, 1}));

    constexpr size_t COUNT = 20000;
    EXPECT_EQ((*Control)("flood 20000"), "ok flooding 20000 to 2 clients");
    for (TClient* C : {&*Client, &Second}) {
        const TByteArray All = C->ReceiveBytes(COUNT * 11);
        ASSERT_EQ(All.size(), COUNT * 11);
        for (size_t i = 0; i < COUNT; ++i) {
            // Each callback is 11 bytes, so number i starts at i * 11 and a lost or torn one
            // shifts all that follow. The 8 header bytes are compared, the 3 payload bytes are
            // not.
            ASSERT_EQ(TByteArray(All.begin() + i * 11, All.begin() + i * 11 + 8),
                      (TByteArray{0xB0, 0x84, 0, 0, 11, 9, 0, 0}))
                << "callback " << i;
        }
    }
    EXPECT_EQ(Call(Request(2, {'a'})).size(), 9u);
}

TEST_F(Daemon, MalformedCommandsFailWithoutSideEffects)
{
    for (const std::string Command : {"bogus", "", "input c 1 1", "input a 256 0", "delay -5", "delay x", "error 4",
                                      "mute maybe", "drop", "inject 0", "inject zz", "flood", "pause", "hide -1", "hide x"}) {
        EXPECT_EQ((*Control)(Command).rfind("fail ", 0), 0u) << '"' << Command << '"';
    }
    // The whole object is compared with its starting values, so a fault set by a refused command
    // shows up whichever it is. An error of -1 stands for none forced.
    EXPECT_EQ(State()["faults"],
              nlohmann::json::parse(
                  R"({"always_answer":false,"delay":0,"error":-1,"hidden_ms":0,"mute":false,"split":false})"));
    EXPECT_EQ((*Control)("help").rfind("ok ", 0), 0u);
    EXPECT_EQ(Call(Request(2, {'a'})).size(), 9u);
}

} // namespace
