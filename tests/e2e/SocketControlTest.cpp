// Catches a window that configures the wrong lines or in the wrong order at start, waits for the
// board before it opens or sends more than the set-up, a click that does not look at both ports
// first, drives the wrong lines, holds them for the wrong time, lets sequences interleave, presses
// while a line is held or an input, presses blind while the board is absent, sends something when
// the connection returns, or says something to the daemon at exit.
#include "tests/support/MapWatcher.h"
#include "tests/support/PlonderSession.h"
#include "tests/support/ScriptedPeer.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr uint32_t BOARD_UID = 33968;
constexpr int SET_PORT_CONFIGURATION = 3;
constexpr int GET_PORT_CONFIGURATION = 4;
constexpr int GET_PORT = 2;
// The six-line set-up: the window's whole start, sent without waiting for the board.
const std::vector<std::string> SET_UP = {"61016f00", "61026f00", "61046f00", "61086f00", "62016f00", "62026f00"};
// The look before every press: the configuration of ports 'a' and 'b', each answer awaited.
const std::vector<std::string> LOOK = {"61", "62"};

std::vector<std::string> Payloads(const std::vector<TLoggedRequest>& Requests, std::size_t From = 0)
{
    std::vector<std::string> Result;
    for (std::size_t Index = From; Index < Requests.size(); ++Index) {
        Result.push_back(Requests[Index].Payload);
    }
    return Result;
}

std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> Parts)
{
    std::vector<std::string> Result;
    for (const auto& Part : Parts) {
        Result.insert(Result.end(), Part.begin(), Part.end());
    }
    return Result;
}

// The four requests of one press, socket line first both times.
std::vector<std::string> Sequence(const std::string& SocketMask, const std::string& ActionMask)
{
    return {"61" + SocketMask + "6f01", "62" + ActionMask + "6f01", "61" + SocketMask + "6f00",
            "62" + ActionMask + "6f00"};
}

// The read after the release (GetPort 'b'), answered only once the board applied the press.
const std::vector<std::string> CONFIRM = {"62"};

// What one click sends when the board's lines are ready: the look, the press, and the read that
// confirms it.
std::vector<std::string> LookAndPress(const std::string& SocketMask, const std::string& ActionMask)
{
    return Joined({LOOK, Sequence(SocketMask, ActionMask), CONFIRM});
}

// The header of a read of the look: GetPortConfiguration (or FunctionID), whose answer the window
// waits for.
void ExpectRead(const TLoggedRequest& Request, int FunctionID = GET_PORT_CONFIGURATION)
{
    EXPECT_EQ(Request.UID, BOARD_UID);
    EXPECT_EQ(Request.Length, 9);
    EXPECT_EQ(Request.FunctionID, FunctionID) << Request.Payload;
    EXPECT_TRUE(Request.ResponseExpected) << Request.Payload;
    EXPECT_EQ(Request.ErrorCode, 0);
}

// The header of a set-up or press request: SetPortConfiguration, no answer wanted.
void ExpectWrite(const TLoggedRequest& Request)
{
    EXPECT_EQ(Request.UID, BOARD_UID);
    EXPECT_EQ(Request.Length, 12);
    EXPECT_EQ(Request.FunctionID, SET_PORT_CONFIGURATION) << Request.Payload;
    EXPECT_FALSE(Request.ResponseExpected) << Request.Payload;
    EXPECT_EQ(Request.ErrorCode, 0);
}

// The read that confirms a press: GetPort, whose answer the window waits for.
void ExpectConfirm(const TLoggedRequest& Request)
{
    ExpectRead(Request, GET_PORT);
}

// The requests of one click whose look found the lines ready.
constexpr std::size_t CLICK = 7;

// The headers of the seven requests of a click from From on: two reads, four writes, the read
// that confirms them.
void ExpectClickHeaders(const std::vector<TLoggedRequest>& Requests, std::size_t From)
{
    ASSERT_GE(Requests.size(), From + CLICK);
    for (std::size_t Index = From; Index < From + CLICK; ++Index) {
        Index < From + 2           ? ExpectRead(Requests[Index])
        : Index < From + CLICK - 1 ? ExpectWrite(Requests[Index])
                                   : ExpectConfirm(Requests[Index]);
    }
}

// Requests of one client, in order.
std::vector<TLoggedRequest> OfClient(const std::vector<TLoggedRequest>& Requests, int Client)
{
    std::vector<TLoggedRequest> Result;
    for (const TLoggedRequest& Request : Requests) {
        if (Request.Client == Client) {
            Result.push_back(Request);
        }
    }
    return Result;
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
        WaitForRequests(SET_UP.size());
    }

    // Whether the program has connected again after the daemon dropped it; it reconnects by itself,
    // every 100 ms until the daemon listens again.
    bool Reconnected() { return WaitForEvent(LogPath, "connect", 2); }

    // The window sends nothing when its connection returns: still only the set-up, a while after
    // the reconnect (a set-up owed to the return would follow it at once).
    void ExpectNothingSentOnTheReturn()
    {
        std::this_thread::sleep_for(1s);
        EXPECT_THAT(Payloads(ReadRequests(LogPath)), ::testing::ElementsAreArray(SET_UP));
    }

    // The first click after the reconnect: the board kept its lines through the daemon's restart,
    // so its look finds them ready and it presses, over the new connection, with no dialog.
    void ClickCOnOverTheSecondConnection()
    {
        ClickButton("C On");
        const auto Requests = WaitForRequests(SET_UP.size() + CLICK);
        EXPECT_THAT(Payloads(Requests, SET_UP.size()), ::testing::ElementsAreArray(LookAndPress("04", "02")));
        ExpectClickHeaders(Requests, SET_UP.size());
        for (std::size_t Index = SET_UP.size(); Index < Requests.size(); ++Index) {
            EXPECT_EQ(Requests[Index].Client, 2);
        }
        EXPECT_TRUE(SocketIsOn('C'));
        EXPECT_THAT(VisibleWindows(DIALOG_TITLE), ::testing::IsEmpty());
    }
};

// The six requests alone, sequence numbers rising, with the board there and with the board
// hidden: the window opens at once either way, without a dialog, sooner than a read of the board
// could have timed out (2.5 s).
TEST_F(SocketControlTest, StartUpConfiguresTheSixLinesAsOutputsWithValueFalse)
{
    const auto ExpectStartOf = [this](int Client) {
        std::this_thread::sleep_for(500ms);
        const auto Requests = OfClient(ReadRequests(LogPath), Client);
        ASSERT_THAT(Payloads(Requests), ::testing::ElementsAreArray(SET_UP)) << "client " << Client;
        int Previous = 0;
        for (const TLoggedRequest& Request : Requests) {
            ExpectWrite(Request);
            // The probe thread may take one number in between.
            EXPECT_GT(Request.Sequence, Previous);
            Previous = Request.Sequence;
        }
        EXPECT_LE(Previous, 7);
        EXPECT_THAT(VisibleWindows(DIALOG_TITLE), ::testing::IsEmpty());
    };
    ExpectStartOf(1);
    // The board took them: the six lines are outputs at false.
    const std::string State = Control("state");
    ASSERT_THAT(State, ::testing::StartsWith("ok "));
    const auto Ports = nlohmann::json::parse(State.substr(3))["ports"];
    EXPECT_EQ(Ports["a"]["direction"].get<int>() & 0x0F, 0);
    EXPECT_EQ(Ports["a"]["value"].get<int>() & 0x0F, 0);
    EXPECT_EQ(Ports["b"]["direction"].get<int>() & 0x03, 0);
    EXPECT_EQ(Ports["b"]["value"].get<int>() & 0x03, 0);

    CloseWindow(Window);
    ASSERT_EQ(Program->WaitExit(10s), 0);
    ASSERT_THAT(Control("hide 60000"), ::testing::StartsWith("ok"));
    WatchMappings();
    // The X server's clock against the system clock of the daemon's log, read as a pair; the
    // server's reading comes first, so a mapping converted with it can only seem later.
    const unsigned long ServerStart = ServerTime(Server->Display());
    const auto SystemStart = std::chrono::system_clock::now();
    Program = Start({PLONDER_EXE});
    Window = WaitForWindow(WINDOW_TITLE);
    ASSERT_NE(Window, 0u);
    ExpectStartOf(2);
    const auto Mapped = Watcher->WaitForMapping(Window, 10s);
    ASSERT_TRUE(Mapped);
    const auto MappedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(
            (SystemStart + std::chrono::milliseconds(Mapped->ServerTime - ServerStart)).time_since_epoch())
            .count();
    const auto Requests = OfClient(ReadRequests(LogPath), 2);
    ASSERT_EQ(Requests.size(), SET_UP.size());
    ASSERT_NE(Requests.back().ArrivalUs, 0);
    const auto Gap = std::chrono::microseconds(MappedUs - Requests.back().ArrivalUs);
    std::printf("set-up to window with the board hidden: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Gap).count()));
    // A window that waited for a read of the hidden board would open 2.5 s after the set-up at the
    // soonest; this one takes milliseconds, and the bound leaves a busy machine the rest.
    EXPECT_LT(Gap, 2000ms);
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
        WaitForRequests(SET_UP.size() + CLICK);
        ASSERT_TRUE(SocketIsOn(Case.Socket));
    }
    const std::size_t Before = ReadRequests(LogPath).size();
    ClickButton(Case.Caption);
    const auto Requests = WaitForRequests(Before + CLICK);
    ASSERT_THAT(Payloads(Requests, Before), ::testing::ElementsAreArray(Case.Requests));
    ExpectClickHeaders(Requests, Before);
    // Both lines are high from the action line's request to the socket line's release, timed by
    // the kernel as the bytes arrived: a request the daemon handled late cannot shorten it.
    const TLoggedRequest& ActionTrue = Requests[Before + LOOK.size() + 1];
    const TLoggedRequest& SocketFalse = Requests[Before + LOOK.size() + 2];
    ASSERT_NE(ActionTrue.ArrivalUs, 0);
    const auto Hold = std::chrono::microseconds(SocketFalse.ArrivalUs - ActionTrue.ArrivalUs);
    EXPECT_GE(Hold, 290ms);
    EXPECT_LE(Hold, 500ms);
    EXPECT_EQ(SocketIsOn(Case.Socket), Case.On);
}

INSTANTIATE_TEST_SUITE_P(Buttons, ClickTest,
                         ::testing::Values(TClickCase{"C On", LookAndPress("04", "02"), 'C', true},
                                           TClickCase{"A Off", LookAndPress("01", "01"), 'A', false},
                                           TClickCase{"D On", LookAndPress("08", "02"), 'D', true}),
                         [](const auto& Info) {
                             return std::string(1, Info.param.Socket) + (Info.param.On ? "On" : "Off");
                         });

TEST_F(SocketControlTest, QuickClicksRunAsCompleteSequencesOneAfterTheOther)
{
    ClickButtons({"B On", "D Off", "C On"});
    const auto Requests = WaitForRequests(SET_UP.size() + 3 * CLICK);
    EXPECT_THAT(Payloads(Requests, SET_UP.size()),
                ::testing::ElementsAreArray(
                    Joined({LookAndPress("02", "02"), LookAndPress("08", "01"), LookAndPress("04", "02")})));
    for (std::size_t From = SET_UP.size(); From < SET_UP.size() + 3 * CLICK; From += CLICK) {
        ExpectClickHeaders(Requests, From);
    }
    EXPECT_TRUE(SocketIsOn('B'));
    EXPECT_TRUE(SocketIsOn('C'));
}

// A line that another client left held or made an input: the click's look finds it, sends the
// set-up and looks again, and only then presses its own socket.
TEST_F(SocketControlTest, AClickThatFindsALineNotReadySetsUpAndLooksAgainBeforeItsPress)
{
    struct TRow {
        const char* Name;
        uint8_t Mask;   // on port 'a'
        char Direction; // 'o' or 'i'
        bool Value;
    };
    const TRow Rows[] = {{"a2 held", 0x04, 'o', true}, {"a0 an input", 0x01, 'i', false}};
    simtest::TClient Other(Daemon->Port);
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        ASSERT_TRUE(Other.Send(
            Request(SET_PORT_CONFIGURATION, {'a', Row.Mask, static_cast<uint8_t>(Row.Direction), Row.Value})));
        // Answered once the board applied it.
        ASSERT_TRUE(Other.Receive());
        const std::size_t Before = ReadRequests(LogPath).size();
        const std::size_t Own = OfClient(ReadRequests(LogPath), 1).size();
        // D On: a press joining a held a2 would switch C on with it.
        ClickButton("D On");
        const auto Requests = OfClient(WaitForRequests(Before + 15), 1);
        ASSERT_THAT(Payloads(Requests, Own),
                    ::testing::ElementsAreArray(Joined({LOOK, SET_UP, LOOK, Sequence("08", "02"), CONFIRM})));
        // The two looks are reads, the set-up and the press writes, and the last read confirms.
        for (std::size_t Index = Own; Index + 1 < Requests.size(); ++Index) {
            const std::string& Payload = Requests[Index].Payload;
            Payload.size() == 2 ? ExpectRead(Requests[Index]) : ExpectWrite(Requests[Index]);
        }
        ExpectConfirm(Requests.back());
        EXPECT_TRUE(SocketIsOn('D'));
        EXPECT_FALSE(SocketIsOn('C'));
        EXPECT_FALSE(SocketIsOn('A'));
        EXPECT_THAT(VisibleWindows(DIALOG_TITLE), ::testing::IsEmpty());
        // Off again, so that the next row's press switches D on anew.
        ClickButton("D Off");
        WaitForRequests(Before + 15 + CLICK);
        ASSERT_FALSE(SocketIsOn('D'));
    }
}

TEST_F(SocketControlTest, AfterTheDaemonRestartsAClickWorksWithoutANewSetUp)
{
    ASSERT_THAT(Control("restart 500"), ::testing::StartsWith("ok dropped 1"));
    ASSERT_TRUE(Reconnected());
    ExpectNothingSentOnTheReturn();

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

    // Back after its pause, the daemon is found again by the program itself; neither the failed
    // click nor the return sent anything, and the next click looks and presses.
    ASSERT_TRUE(Reconnected());
    ExpectNothingSentOnTheReturn();
    EXPECT_FALSE(SocketIsOn('C'));
    ClickCOnOverTheSecondConnection();
}

// The daemon is there, its board is not: the click's first read is not answered, its time-out is
// the dialog's text, and nothing is pressed. Once the board is back, the next click presses.
TEST_F(SocketControlTest, AClickWhileTheBoardIsHiddenShowsTheReadsTimeOutAndPressesNothing)
{
    ASSERT_EQ(Control("hide 60000"), "ok");
    ClickButton("C On");
    const unsigned long Dialog = WaitForWindow(DIALOG_TITLE);
    ASSERT_NE(Dialog, 0u);
    EXPECT_EQ(DialogText(Dialog), ErrorDialogText("Did not receive response in time for function ID 4."));
    Keys(Dialog, "alt+o");
    while (!VisibleWindows(DIALOG_TITLE).empty()) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(Control("clear"), "ok");
    EXPECT_FALSE(SocketIsOn('C'));

    ClickButton("C On");
    // Everything the window sent, in order: whatever the failed click sent comes before the next
    // click's look.
    const auto Requests = WaitForRequests(SET_UP.size() + 1 + CLICK);
    ASSERT_THAT(Payloads(Requests), ::testing::ElementsAreArray(Joined({SET_UP, {"61"}, LookAndPress("04", "02")})));
    ExpectRead(Requests[SET_UP.size()]);
    ExpectClickHeaders(Requests, SET_UP.size() + 1);
    EXPECT_TRUE(SocketIsOn('C'));
    EXPECT_THAT(VisibleWindows(DIALOG_TITLE), ::testing::IsEmpty());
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
