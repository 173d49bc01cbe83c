// Catches a window that configures the wrong lines or in the wrong order at start, or does not
// confirm the set-up by reading the ports, a click that
// drives the wrong lines, holds them for the wrong time, lets sequences interleave, needs a new
// set-up after the daemon restarts, or says something to the daemon at exit.
#include "tests/support/PlonderSession.h"
#include "tests/support/ScriptedPeer.h"

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

constexpr uint32_t BOARD_UID = 33968;
constexpr int SET_PORT_CONFIGURATION = 3;
const std::vector<std::string> SET_UP = {"61016f00", "61026f00", "61046f00", "61086f00", "62016f00", "62026f00"};
constexpr int GET_PORT = 2;
// The set-up, then the reads of ports 'a' and 'b' that confirm it.
const std::vector<std::string> STARTED = {"61016f00", "61026f00", "61046f00", "61086f00",
                                          "62016f00", "62026f00", "61",       "62"};

std::vector<std::string> Payloads(const std::vector<TLoggedRequest>& Requests, std::size_t From = 0)
{
    std::vector<std::string> Result;
    for (std::size_t Index = From; Index < Requests.size(); ++Index) {
        Result.push_back(Requests[Index].Payload);
    }
    return Result;
}

// The four requests of one click, socket line first both times.
std::vector<std::string> Sequence(const std::string& SocketMask, const std::string& ActionMask)
{
    return {"61" + SocketMask + "6f01", "62" + ActionMask + "6f01", "61" + SocketMask + "6f00",
            "62" + ActionMask + "6f00"};
}

class SocketControlTest : public PlonderSessionTest {
protected:
    void SetUp() override
    {
        PlonderSessionTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        StartDaemon();
        StartPlonder();
        WaitForRequests(STARTED.size());
    }

    // Whether the program has connected again after the daemon dropped it; it reconnects by itself,
    // every 100 ms until the daemon listens again.
    bool Reconnected() { return WaitForEvent(LogPath, "connect", 2); }

    // The first click after the reconnect: its press is the only one since the set-up, sent over
    // the new connection, with no dialog.
    void ClickCOnOverTheSecondConnection()
    {
        ClickButton("C On");
        const auto Requests = WaitForRequests(STARTED.size() + 4);
        EXPECT_THAT(Payloads(Requests, STARTED.size()), ::testing::ElementsAreArray(Sequence("04", "02")));
        EXPECT_EQ(Requests.back().Client, 2);
        EXPECT_TRUE(SocketIsOn('C'));
        EXPECT_THAT(VisibleWindows(DIALOG_TITLE), ::testing::IsEmpty());
    }
};

TEST_F(SocketControlTest, StartUpConfiguresTheSixLinesAsOutputsWithValueFalse)
{
    std::this_thread::sleep_for(500ms);
    const auto Requests = ReadRequests(LogPath);
    ASSERT_THAT(Payloads(Requests), ::testing::ElementsAreArray(STARTED));
    int Previous = 0;
    for (std::size_t Index = 0; Index < Requests.size(); ++Index) {
        const TLoggedRequest& Request = Requests[Index];
        const bool Read = Index >= SET_UP.size();
        EXPECT_EQ(Request.Client, 1);
        EXPECT_EQ(Request.UID, BOARD_UID);
        EXPECT_EQ(Request.Length, Read ? 9 : 12);
        EXPECT_EQ(Request.FunctionID, Read ? GET_PORT : SET_PORT_CONFIGURATION);
        // The reads wait for the board's answer, which confirms the set-up.
        EXPECT_EQ(Request.ResponseExpected, Read);
        EXPECT_EQ(Request.ErrorCode, 0);
        // The probe thread may take one number in between.
        if (Index < SET_UP.size()) {
            EXPECT_GT(Request.Sequence, Previous);
            Previous = Request.Sequence;
        }
    }
    EXPECT_LE(Previous, 7);
}

struct TClickCase {
    std::string Caption;
    std::vector<std::string> Requests;
    char Socket;
    bool On;
};

void PrintTo(const TClickCase& Case, std::ostream* Out)
{
    *Out << Case.Caption;
}

class ClickTest : public SocketControlTest, public ::testing::WithParamInterface<TClickCase> {};

TEST_P(ClickTest, PressesTheSocketAndActionLinesFor300Ms)
{
    const TClickCase& Case = GetParam();
    // Off is only seen to work on a socket that is on.
    if (!Case.On) {
        ClickButton(std::string(1, Case.Socket) + " On");
        WaitForRequests(STARTED.size() + 4);
        ASSERT_TRUE(SocketIsOn(Case.Socket));
    }
    const std::size_t Before = ReadRequests(LogPath).size();
    ClickButton(Case.Caption);
    const auto Requests = WaitForRequests(Before + 4);
    ASSERT_THAT(Payloads(Requests, Before), ::testing::ElementsAreArray(Case.Requests));
    for (std::size_t Index = Before; Index < Requests.size(); ++Index) {
        EXPECT_EQ(Requests[Index].UID, BOARD_UID);
        EXPECT_EQ(Requests[Index].FunctionID, SET_PORT_CONFIGURATION);
        EXPECT_FALSE(Requests[Index].ResponseExpected);
    }
    // Both lines are high from the action line's request to the socket line's release, timed by
    // the kernel as the bytes arrived: a request the daemon handled late cannot shorten it.
    ASSERT_NE(Requests[Before + 1].ArrivalUs, 0);
    const auto Hold = std::chrono::microseconds(Requests[Before + 2].ArrivalUs - Requests[Before + 1].ArrivalUs);
    EXPECT_GE(Hold, 290ms);
    EXPECT_LE(Hold, 500ms);
    EXPECT_EQ(SocketIsOn(Case.Socket), Case.On);
}

INSTANTIATE_TEST_SUITE_P(Buttons, ClickTest,
                         ::testing::Values(TClickCase{"C On", Sequence("04", "02"), 'C', true},
                                           TClickCase{"A Off", Sequence("01", "01"), 'A', false},
                                           TClickCase{"D On", Sequence("08", "02"), 'D', true}),
                         [](const auto& Info) {
                             return std::string(1, Info.param.Socket) + (Info.param.On ? "On" : "Off");
                         });

TEST_F(SocketControlTest, QuickClicksRunAsCompleteSequencesOneAfterTheOther)
{
    ClickButtons({"B On", "D Off", "C On"});
    const auto Requests = WaitForRequests(STARTED.size() + 12);
    std::vector<std::string> Expected;
    for (const auto& Part : {Sequence("02", "02"), Sequence("08", "01"), Sequence("04", "02")}) {
        Expected.insert(Expected.end(), Part.begin(), Part.end());
    }
    EXPECT_THAT(Payloads(Requests, STARTED.size()), ::testing::ElementsAreArray(Expected));
    EXPECT_TRUE(SocketIsOn('B'));
    EXPECT_TRUE(SocketIsOn('C'));
}

TEST_F(SocketControlTest, AfterTheDaemonRestartsAClickWorksWithoutANewSetUp)
{
    ASSERT_THAT(Control("restart 500"), ::testing::StartsWith("ok dropped 1"));
    ASSERT_TRUE(Reconnected());

    ClickCOnOverTheSecondConnection();
}

// Whether this network namespace still holds a TCP connection to the daemon's port that is open
// or half-closed: the program's, until it has seen the daemon go and closed its end.
bool ConnectionToDaemonOpen()
{
    std::ifstream Table("/proc/self/net/tcp");
    std::string Line;
    std::getline(Table, Line);
    while (std::getline(Table, Line)) {
        std::istringstream Fields(Line);
        std::string Slot, Local, Remote, State;
        Fields >> Slot >> Local >> Remote >> State;
        const bool ToDaemon =
            Remote.size() > 5 && std::stoi(Remote.substr(Remote.size() - 4), nullptr, 16) == PLONDER_PORT;
        // 01 established, 08 close-wait
        if (ToDaemon && (State == "01" || State == "08")) {
            return true;
        }
    }
    return false;
}

TEST_F(SocketControlTest, AClickWhileTheDaemonIsDownSaysNotConnectedAndSendsNothing)
{
    ASSERT_THAT(Control("restart 2000"), ::testing::StartsWith("ok dropped 1"));
    const auto Deadline = std::chrono::steady_clock::now() + 10s;
    while (ConnectionToDaemonOpen() && std::chrono::steady_clock::now() < Deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(ConnectionToDaemonOpen());

    ClickButton("C On");
    const unsigned long Dialog = WaitForWindow(DIALOG_TITLE);
    EXPECT_EQ(DialogText(Dialog), ErrorDialogText("Not connected."));
    Keys(Dialog, "alt+o");
    while (!VisibleWindows(DIALOG_TITLE).empty()) {
        std::this_thread::sleep_for(20ms);
    }

    // Back after its pause, the daemon is found again by the program itself, and the next click
    // works on the lines set up at start.
    ASSERT_TRUE(Reconnected());
    EXPECT_FALSE(SocketIsOn('C'));
    ClickCOnOverTheSecondConnection();
}

TEST_F(SocketControlTest, ClosingTheWindowEndsWithCodeZeroAndSendsNothing)
{
    const auto Closed = std::chrono::system_clock::now();
    CloseWindow(Window);
    EXPECT_EQ(Program->WaitExit(10s), 0);
    // The daemon notes the end of the connection; whatever came before that would be logged first.
    ASSERT_TRUE(WaitForEvent(LogPath, "disconnect"));
    const auto ClosedUs = std::chrono::duration_cast<std::chrono::microseconds>(Closed.time_since_epoch()).count();
    for (const auto& Line : ReadLogLines(LogPath)) {
        EXPECT_FALSE(Line.value("dir", "") == "in" && Line["t_us"].get<int64_t>() >= ClosedUs) << Line.dump();
    }
}

// The log shows header fields, not the reserved bits, so the set-up is also read as raw bytes.
class StartUpBytesTest : public PlonderSessionTest {};

TEST_F(StartUpBytesTest, EachSetUpRequestIsTwelveExactBytes)
{
    TScriptedPeer Peer;
    Peer.StopListening();
    Peer.Listen(PLONDER_PORT);
    StartPlonder();
    auto Client = Peer.Accept(20000);
    int Previous = 0;
    for (const std::string& Payload : SET_UP) {
        auto Packet = Client->ReadPacket(20000);
        if (Packet[5] == 128) {
            Packet = Client->ReadPacket(20000);
        }
        ASSERT_EQ(Packet.size(), 12u);
        const int Sequence = Packet[6] >> 4;
        EXPECT_GT(Sequence, Previous);
        Previous = Sequence;
        std::vector<uint8_t> Expected = {0xB0, 0x84, 0x00, 0x00, 0x0C, 0x03, static_cast<uint8_t>(Sequence << 4), 0x00};
        for (std::size_t Index = 0; Index < Payload.size(); Index += 2) {
            Expected.push_back(static_cast<uint8_t>(std::stoi(Payload.substr(Index, 2), nullptr, 16)));
        }
        EXPECT_EQ(Packet, Expected) << Payload;
    }
    EXPECT_LE(Previous, 7);
    WaitForWindow(WINDOW_TITLE);
}

} // namespace
