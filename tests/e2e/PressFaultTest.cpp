// Catches a press cut short by a fault that leaves a line held, so that a later press switches a
// socket nobody asked for: one fault at one point of a press, for the shipped window and
// plonder-switch against vexasim. The daemon's `after` command places a fault at an exact request;
// the board's lines are read from its watch stream, never from the program. Each row then checks
// that no line stays held (within 1 s of the connection's return), that the next press of another
// socket switches that socket alone, and that the window is still usable or the CLI ended with its
// documented status.
//
// PLONDER_TEST_PLONDER and PLONDER_TEST_SWITCH, when set, name other builds of the two programs to
// run instead (an older build, to see which rows it fails).
#include "tests/support/PlonderSession.h"
#include "tests/support/ScratchDirectory.h"
#ifdef MQTT_PATH
#include "tests/support/Broker.h"
#endif

#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> SET_UP = {"61016f00", "61026f00", "61046f00", "61086f00", "62016f00", "62026f00"};
// The window's set-up: the six, then the reads of ports 'a' and 'b' that confirm it.
const std::vector<std::string> WINDOW_SET_UP = {"61016f00", "61026f00", "61046f00", "61086f00",
                                                "62016f00", "62026f00", "61",       "62"};
const std::vector<std::string> SWITCH_LINES = {"a0", "a1", "a2", "a3", "b0", "b1"};

std::string ProgramPath(const char* Variable, const char* Built)
{
    const char* Other = std::getenv(Variable);
    return Other != nullptr && *Other != '\0' ? Other : Built;
}

// The board as vexasim's watch stream shows it, read as the test goes.
class TBoardWatch {
public:
    explicit TBoardWatch(uint16_t ControlPort) : Stream(ControlPort)
    {
        const std::string Answer = Stream("watch");
        if (!Answer.starts_with("ok ")) {
            ADD_FAILURE() << "watch: " << Answer;
            return;
        }
        const auto Snapshot = nlohmann::json::parse(Answer.substr(3));
        for (const auto& [Line, Held] : Snapshot["lines"].items()) {
            Lines[Line] = Held.get<bool>();
        }
    }

    // Reads events until Match takes one, or Timeout passes (false).
    bool WaitFor(const std::function<bool(const nlohmann::json&)>& Match, std::chrono::milliseconds Timeout)
    {
        for (size_t Index = Checked; Index < Events.size(); ++Index) {
            Checked = Index + 1;
            if (Match(Events[Index])) {
                return true;
            }
        }
        const auto Deadline = Clock::now() + Timeout;
        while (Clock::now() < Deadline) {
            const std::string Line =
                Stream.NextLine(std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()));
            if (!Line.starts_with("{")) {
                continue;
            }
            auto Event = nlohmann::json::parse(Line);
            if (Event.value("event", "") == "line") {
                Lines[Event["line"].get<std::string>()] = Event["held"].get<bool>();
            }
            Events.push_back(Event);
            Checked = Events.size();
            if (Match(Event)) {
                return true;
            }
        }
        return false;
    }

    bool WaitForLine(const std::string& Line, bool Held, std::chrono::milliseconds Timeout = 20s)
    {
        return WaitFor(
            [&](const nlohmann::json& Event) {
                return Event.value("event", "") == "line" && Event["line"] == Line && Event["held"] == Held;
            },
            Timeout);
    }

    // Lines of the six that are held now, such as "a1 b1".
    std::string Held() const
    {
        std::string Names;
        for (const std::string& Line : SWITCH_LINES) {
            if (Lines.count(Line) != 0 && Lines.at(Line)) {
                Names += (Names.empty() ? "" : " ") + Line;
            }
        }
        return Names;
    }

    // Waits until none of the six lines is held; false after Timeout.
    bool WaitUntilReleased(std::chrono::milliseconds Timeout)
    {
        return Held().empty() || WaitFor([this](const nlohmann::json&) { return Held().empty(); }, Timeout);
    }

    // The next press that ends, as "D On" (sockets, then the action).
    std::string NextPress(std::chrono::milliseconds Timeout = 20s)
    {
        nlohmann::json Press;
        if (!WaitFor(
                [&](const nlohmann::json& Event) {
                    Press = Event;
                    return Event.value("event", "") == "press";
                },
                Timeout)) {
            return "(no press)";
        }
        return Press["sockets"].get<std::string>() + " " + Press["action"].get<std::string>();
    }

    std::map<std::string, bool> Lines;
    std::vector<nlohmann::json> Events;

private:
    simtest::TControl Stream;
    size_t Checked = 0;
};

enum class TProgram { Window, Switch };

struct TFaultRow {
    const char* Name;
    TProgram Program;
    // A control command armed before the press (such as "after 2 restart 500"), or run before any
    // click when nothing is pressed.
    std::string Fault;
    // A signal sent once the press holds its two lines, 0 for none.
    int Signal = 0;
    // The window: whether it ends (with status 0). The CLI: its exit status.
    int Status = 0;
    // The window: the press surely fails, so its error dialog is open when the connection returns.
    bool Dialog = false;
    // The window: a second control command, armed once the first fault has run (such as "after 1
    // restart 500": right after the first request of the set-up that follows the reconnection).
    std::string Then = "";
};

void PrintTo(const TFaultRow& Row, std::ostream* Out)
{
    *Out << Row.Name;
}

class PressFaultTest : public PlonderSessionTest, public ::testing::WithParamInterface<TFaultRow> {
protected:
    void SetUp() override
    {
        PlonderSessionTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        StartDaemon();
        Watch = std::make_unique<TBoardWatch>(Daemon->ControlPort);
    }

    void TearDown() override
    {
        Watch.reset();
        PlonderSessionTest::TearDown();
    }

    void StartWindow()
    {
        Program = Start({ProgramPath("PLONDER_TEST_PLONDER", PLONDER_EXE)});
        Window = WaitForWindow(WINDOW_TITLE);
        WaitForRequests(WINDOW_SET_UP.size());
    }

    // plonder-switch on the daemon's port with these pairs, still running.
    std::unique_ptr<TChildProcess> StartSwitch(const std::vector<std::string>& Pairs)
    {
        std::vector<std::string> Args = {ProgramPath("PLONDER_TEST_SWITCH", SWITCH_PATH), "--port",
                                         std::to_string(Daemon->Port)};
        Args.insert(Args.end(), Pairs.begin(), Pairs.end());
        return std::make_unique<TChildProcess>(Args, TChildOptions().Errors(TErrors::Capture));
    }

    int RunSwitch(const std::vector<std::string>& Pairs)
    {
        auto Run = StartSwitch(Pairs);
        const auto Status = Run->WaitExit(60s);
        EXPECT_TRUE(Status.has_value()) << "plonder-switch still runs after 60 s";
        return Status.value_or(-1);
    }

    bool SocketsAre(const std::map<char, bool>& Expected)
    {
        const auto State = nlohmann::json::parse(Control("state").substr(3));
        for (const auto& [Socket, On] : Expected) {
            if (State["sockets"][std::string(1, Socket)].get<bool>() != On) {
                return false;
            }
        }
        return true;
    }

    // Whether the daemon holds an action line now: sent a signal, a press it fell into is still
    // under way.
    bool ActionLineHeld()
    {
        const auto State = nlohmann::json::parse(Control("state").substr(3));
        return (State["ports"]["b"]["value"].get<int>() & 0x03) != 0;
    }

    // Requests the daemon logged from this client.
    std::vector<std::string> PayloadsOf(int Client)
    {
        std::vector<std::string> Payloads;
        for (const TLoggedRequest& Request : ReadRequests(LogPath)) {
            if (Request.Client == Client) {
                Payloads.push_back(Request.Payload);
            }
        }
        return Payloads;
    }

    // The window: the fault, the connection's return, the set-up and the next press.
    void WindowRow(const TFaultRow& Row);
    // plonder-switch: the fault, the status, and the next run's press.
    void SwitchRow(const TFaultRow& Row);

    std::unique_ptr<TBoardWatch> Watch;
};

void PressFaultTest::WindowRow(const TFaultRow& Row)
{
    StartWindow();
    const bool Click = Row.Fault.starts_with("after ") || Row.Signal != 0;
    if (Click) {
        if (!Row.Fault.empty()) {
            ASSERT_EQ(Control(Row.Fault), "ok");
        }
        // With a second fault, "D On": its line a3 is the 4th of the set-up, so that a set-up cut
        // short after its 1st, 2nd or 3rd request leaves it held.
        ClickButton(Row.Then.empty() ? "B On" : "D On");
        ASSERT_TRUE(Watch->WaitForLine(Row.Then.empty() ? "a1" : "a3", true)) << "the press never began";
        if (!Row.Then.empty()) {
            ASSERT_TRUE(Watch->WaitFor([](const nlohmann::json& Event) { return Event.value("event", "") == "after"; },
                                       20s))
                << "the first fault never ran";
            ASSERT_EQ(Control(Row.Then), "ok");
        }
    } else {
        ASSERT_THAT(Control(Row.Fault), ::testing::StartsWith("ok dropped 1"));
    }

    if (Row.Signal != 0) {
        // The window's requests want no confirmation, so only its own 300 ms hold the press open,
        // which a loaded machine can miss: the window is stopped once b1 is seen held, and the
        // press made again until it was stopped inside it. The signal is then pending when it
        // goes on.
        bool InPress = false;
        for (int Attempt = 0; Attempt < 10 && !InPress; ++Attempt) {
            if (Attempt > 0) {
                ASSERT_EQ(kill(Program->Id(), SIGCONT), 0);
                ASSERT_TRUE(Watch->WaitUntilReleased(5s)) << "held: " << Watch->Held();
                ClickButton("B On");
            }
            ASSERT_TRUE(Watch->WaitForLine("b1", true)) << "the press never held its lines";
            ASSERT_EQ(kill(Program->Id(), SIGSTOP), 0);
            InPress = ActionLineHeld();
        }
        ASSERT_TRUE(InPress) << "the window was never stopped inside its press";
        // In the press: it ends, its release included, and then the program.
        ASSERT_EQ(kill(Program->Id(), Row.Signal), 0);
        ASSERT_EQ(kill(Program->Id(), SIGCONT), 0);
        EXPECT_EQ(Program->WaitExit(60s), 0);
        EXPECT_EQ(Watch->NextPress(5s), "B On");
        EXPECT_TRUE(Watch->WaitUntilReleased(5s)) << "held: " << Watch->Held();
        return;
    }

    // The connection returns by itself (twice with a second fault); from then on the lines must be
    // released within 1 s.
    const int Client = Row.Then.empty() || Row.Then.starts_with("hide ") ? 2 : 3;
    ASSERT_TRUE(Watch->WaitFor(
        [Client](const nlohmann::json& Event) {
            return Event.value("event", "") == "connect" && Event["client"] == Client;
        },
        20s))
        << "the window never connected again";
    const auto Returned = Clock::now();
    const bool Hidden = Row.Then.starts_with("hide ");
    if (!Hidden) {
        EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "still held 1 s after the connection returned: " << Watch->Held();
    }
    if (Hidden) {
        // The daemon is back before its board: the set-up sent on the return finds no board, and
        // its first read times out. Once the board is back (and announced), the lines are
        // released within 1 s.
        const auto Deadline = Clock::now() + 20s;
        while (nlohmann::json::parse(Control("state").substr(3))["faults"]["hidden_ms"].get<int>() > 0 &&
               Clock::now() < Deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "still held 1 s after the board returned: " << Watch->Held();
        std::vector<std::string> Expected = SET_UP;
        Expected.push_back("61");
        Expected.insert(Expected.end(), WINDOW_SET_UP.begin(), WINDOW_SET_UP.end());
        const auto Until = Clock::now() + 1s;
        while (PayloadsOf(Client) != Expected && Clock::now() < Until) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(PayloadsOf(Client), Expected);
    } else if (Click) {
        // The set-up came, whether or not the press raised an error (a release written into a closing
        // socket raises nothing), after what was left of the press when the connection was back
        // before its end (a reset, and no pause).
        // After a second fault, the set-up that it cut short is made again whole.
        const std::vector<std::vector<std::string>> Tails =
            Row.Then.empty() ? std::vector<std::vector<std::string>>{{}, {"62026f00"}, {"61026f00", "62026f00"}}
                             : std::vector<std::vector<std::string>>{{}};
        std::vector<std::string> Sent;
        bool Matches = false;
        while (!Matches && Clock::now() < Returned + 1s) {
            std::this_thread::sleep_for(20ms);
            Sent = PayloadsOf(Client);
            for (const auto& Tail : Tails) {
                auto Expected = Tail;
                Expected.insert(Expected.end(), WINDOW_SET_UP.begin(), WINDOW_SET_UP.end());
                Matches = Matches || Sent == Expected;
            }
        }
        EXPECT_TRUE(Matches) << "no set-up within 1 s of the connection's return: " << ::testing::PrintToString(Sent);
    } else {
        // No press since the set-up at start: nothing new after the reconnection.
        std::this_thread::sleep_for(1s);
        EXPECT_THAT(PayloadsOf(Client), ::testing::IsEmpty());
    }

    // The error dialog of the press that failed, if it raised one, was open during the set-up: the
    // set-up runs from the main loop, which the click handler held until it opened the dialog.
    if (Row.Dialog) {
        WaitForWindow(DIALOG_TITLE, 10s);
    }
    for (const unsigned long Dialog : VisibleWindows(DIALOG_TITLE)) {
        EXPECT_EQ(DialogText(Dialog), ErrorDialogText("Not connected."));
        Keys(Dialog, "alt+o");
    }
    const auto Deadline = Clock::now() + 10s;
    while (!VisibleWindows(DIALOG_TITLE).empty() && Clock::now() < Deadline) {
        std::this_thread::sleep_for(20ms);
    }

    // Usable without a restart, and the next press switches its own socket alone.
    const size_t Before = PayloadsOf(Client).size();
    const bool PressedD = Row.Then.empty();
    ClickButton(PressedD ? "D On" : "A On");
    EXPECT_EQ(Watch->NextPress(), PressedD ? "D On" : "A On");
    EXPECT_TRUE(Watch->WaitUntilReleased(5s)) << "held: " << Watch->Held();
    const auto After = PayloadsOf(Client);
    const auto From = After.begin() + static_cast<long>(std::min(Before, After.size()));
    const std::string Socket = PressedD ? "08" : "01";
    EXPECT_THAT(std::vector<std::string>(From, After.end()),
                ::testing::ElementsAre("61" + Socket + "6f01", "62026f01", "61" + Socket + "6f00", "62026f00"));
    // A "D On" held through the restart switched D.
    EXPECT_TRUE(SocketsAre({{'A', !PressedD}, {'C', false}, {'D', PressedD || Hidden}}));
    EXPECT_TRUE(Program->Running());
}

void PressFaultTest::SwitchRow(const TFaultRow& Row)
{
    // Two pairs: GetIdentity, the six-line set-up, then four requests each.
    const std::vector<std::string> Pairs = {"b", "on", "c", "on"};
    if (!Row.Fault.empty()) {
        ASSERT_EQ(Control(Row.Fault), "ok");
    }
    auto Run = StartSwitch(Pairs);
    int Status = -1;
    if (Row.Signal != 0) {
        ASSERT_TRUE(Watch->WaitForLine("b1", true)) << "the first press never held its lines";
        ASSERT_EQ(kill(Run->Id(), Row.Signal), 0);
        EXPECT_TRUE(ActionLineHeld()) << "the signal came after the press";
        Status = Run->WaitExit(60s).value_or(-1);
        if (Row.Signal == SIGKILL) {
            // Nothing can release them: they stay held until the next run's set-up.
            std::this_thread::sleep_for(300ms);
            Watch->WaitFor([](const nlohmann::json&) { return false; }, 100ms);
            EXPECT_EQ(Watch->Held(), "a1 b1");
        } else {
            EXPECT_EQ(Watch->NextPress(5s), "B On");
        }
    } else {
        Status = Run->WaitExit(60s).value_or(-1);
    }
    EXPECT_EQ(Status, Row.Status) << Run->ReadErrors(1s);
    ASSERT_EQ(Control("clear"), "ok");

    if (Row.Signal != 0 && Row.Signal != SIGKILL) {
        EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held();
        // No further pair after the signal.
        for (const auto& Event : Watch->Events) {
            EXPECT_FALSE(Event.value("event", "") == "line" && Event["line"] == "a2") << Event.dump();
        }
    }

    // The next run makes the set-up before its press, which switches its own socket alone.
    EXPECT_EQ(RunSwitch({"d", "on"}), 0);
    std::string Press;
    do {
        Press = Watch->NextPress(5s);
    } while (Press != "(no press)" && Press != "D On" && Press.find('D') == std::string::npos);
    EXPECT_EQ(Press, "D On");
    EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held();
    EXPECT_TRUE(SocketsAre({{'A', false}, {'D', true}}));
    EXPECT_TRUE(SocketsAre({{'C', Row.Status == 0 && Row.Signal == 0}}));
}

TEST_P(PressFaultTest, NoLineStaysHeldAndTheNextPressSwitchesItsSocketAlone)
{
    const TFaultRow& Row = GetParam();
    if (Row.Program == TProgram::Window) {
        WindowRow(Row);
    } else {
        SwitchRow(Row);
    }
}

// Faults that meet two programs: the held lines one leaves must not join the other's press.
class TwoProgramFaultTest : public PressFaultTest {
protected:
    // The window's next press after the faults: its socket alone, its four requests.
    void WindowPressesAlone(int Client, const std::string& Button, char Socket, const std::string& Mask,
                            std::map<char, bool> Expected = {{'A', false}, {'B', false}, {'C', false}, {'D', false}})
    {
        for (const unsigned long Dialog : VisibleWindows(DIALOG_TITLE)) {
            Keys(Dialog, "alt+o");
        }
        const size_t Before = PayloadsOf(Client).size();
        ClickButton(Button);
        EXPECT_EQ(Watch->NextPress(), Button);
        EXPECT_TRUE(Watch->WaitUntilReleased(5s)) << "held: " << Watch->Held();
        const auto After = PayloadsOf(Client);
        const auto From = After.begin() + static_cast<long>(std::min(Before, After.size()));
        EXPECT_THAT(std::vector<std::string>(From, After.end()),
                    ::testing::ElementsAre("61" + Mask + "6f01", "62026f01", "61" + Mask + "6f00", "62026f00"));
        Expected[Socket] = true;
        EXPECT_TRUE(SocketsAre(Expected));
        EXPECT_TRUE(Program->Running());
    }
};

// plonder-switch loses its connection right after a0 went true, while the window is open and
// idle (it pressed nothing since its set-up, so its reconnection sends nothing): plonder-switch
// connects once more and releases a0 before it ends with 3.
TEST_F(TwoProgramFaultTest, ASwitchRunCutShortReleasesItsLineBeforeAnIdleWindowsClick)
{
    StartWindow();
    // plonder-switch's requests: 1 GetIdentity, 2 to 7 the set-up, 8 a0 true.
    ASSERT_EQ(Control("after 8 restart 500"), "ok");
    auto Run = StartSwitch({"a", "on"});
    ASSERT_TRUE(Watch->WaitForLine("a0", true));
    const auto Status = Run->WaitExit(60s);
    EXPECT_EQ(Status.value_or(-1), 3);
    const std::string Errors = Run->ReadErrors(1s);
    EXPECT_THAT(Errors, ::testing::EndsWith("; lines released\n"));
    // Held at most until the daemon is back, plus its set-up.
    EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held() << "; " << Errors;
    // Both are back (clients 3 and 4, in either order): plonder-switch's with its set-up, the
    // window's with nothing sent over it.
    ASSERT_TRUE(WaitForEvent(LogPath, "connect", 4, 20s)) << "the window never connected again";
    std::this_thread::sleep_for(500ms);
    const int WindowClient = PayloadsOf(3).empty() ? 3 : 4;
    EXPECT_THAT(PayloadsOf(WindowClient), ::testing::IsEmpty());
    EXPECT_THAT(PayloadsOf(7 - WindowClient), ::testing::ElementsAreArray(SET_UP));
    WindowPressesAlone(WindowClient, "C On", 'C', "04");
}

// plonder-switch killed in its hold leaves a1 and b1 held; Plonder then starts, and the daemon
// restarts right after the first request of its start-up set-up: that set-up was never
// confirmed, so the window's reconnection makes it again.
TEST_F(TwoProgramFaultTest, AWindowWhoseStartUpSetUpWasCutMakesItAgainOnItsReconnection)
{
    // Late from b1's confirmation on: the kill comes before the first release is sent.
    ASSERT_EQ(Control("after 8 delay 1500"), "ok");
    auto Run = StartSwitch({"b", "on"});
    ASSERT_TRUE(Watch->WaitForLine("b1", true));
    Run->Stop(SIGKILL);
    ASSERT_EQ(Control("clear"), "ok");
    Watch->WaitFor([](const nlohmann::json&) { return false; }, 300ms);
    ASSERT_EQ(Watch->Held(), "a1 b1");

    ASSERT_EQ(Control("after 1 restart 500"), "ok");
    Program = Start({ProgramPath("PLONDER_TEST_PLONDER", PLONDER_EXE)});
    ASSERT_TRUE(Watch->WaitFor(
        [](const nlohmann::json& Event) { return Event.value("event", "") == "connect" && Event["client"] == 3; },
        20s))
        << "the window never connected again";
    EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "still held 1 s after the connection returned: " << Watch->Held();
    // A start-up whose set-up raised shows its dialog before the window; OK opens the window.
    const auto Deadline = Clock::now() + 20s;
    while (VisibleWindows(WINDOW_TITLE).empty() && Clock::now() < Deadline) {
        for (const unsigned long Dialog : VisibleWindows(DIALOG_TITLE)) {
            Keys(Dialog, "alt+o");
        }
        std::this_thread::sleep_for(50ms);
    }
    Window = WaitForWindow(WINDOW_TITLE);
    // The killed run's press held long enough to switch B on.
    WindowPressesAlone(3, "D On", 'D', "08", {{'A', false}, {'B', true}, {'C', false}, {'D', false}});
}

// A window started while the daemon has no board: its set-up is not confirmed, which shows
// nothing at start; a click then makes the set-up first, and as it cannot be confirmed presses
// nothing and shows the error. Once the board is there, the next click makes the set-up and its
// press.
TEST_F(TwoProgramFaultTest, AWindowStartedWithoutItsBoardPressesNothingUntilTheSetUpIsConfirmed)
{
    ASSERT_EQ(Control("hide 3600000"), "ok");
    const auto Started = Clock::now();
    Program = Start({ProgramPath("PLONDER_TEST_PLONDER", PLONDER_EXE)});
    Window = WaitForWindow(WINDOW_TITLE);
    // The window waited for the confirmation's read, which timed out.
    EXPECT_GE(Clock::now() - Started, 2s);
    EXPECT_TRUE(VisibleWindows(DIALOG_TITLE).empty()) << "a dialog at start";

    ClickButton("C On");
    const unsigned long Dialog = WaitForWindow(DIALOG_TITLE, 20s);
    EXPECT_EQ(DialogText(Dialog), ErrorDialogText("Did not receive response in time for function ID 2."));
    Keys(Dialog, "alt+o");
    EXPECT_THAT(PayloadsOf(1), ::testing::ElementsAre("61016f00", "61026f00", "61046f00", "61086f00", "62016f00",
                                                     "62026f00", "61", "61016f00", "61026f00", "61046f00",
                                                     "61086f00", "62016f00", "62026f00", "61"))
        << "a press after a set-up that was not confirmed";

    ASSERT_EQ(Control("clear"), "ok");
    const auto Deadline = Clock::now() + 10s;
    while (!VisibleWindows(DIALOG_TITLE).empty() && Clock::now() < Deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ClickButton("C On");
    EXPECT_EQ(Watch->NextPress(), "C On");
    EXPECT_TRUE(Watch->WaitUntilReleased(5s)) << "held: " << Watch->Held();
    EXPECT_TRUE(SocketsAre({{'A', false}, {'B', false}, {'C', true}, {'D', false}}));
    const auto Sent = PayloadsOf(1);
    EXPECT_EQ(std::vector<std::string>(Sent.end() - std::min<long>(12, static_cast<long>(Sent.size())), Sent.end()),
              (std::vector<std::string>{"61016f00", "61026f00", "61046f00", "61086f00", "62016f00", "62026f00", "61",
                                        "62", "61046f01", "62026f01", "61046f00", "62026f00"}));
}

#ifdef MQTT_PATH
// The window and the bridge on one board, a click and a command at the same moment, 50 rounds:
// the press lock keeps their presses apart, so that every press is a clean two-line press of its
// own socket, each socket ends as asked, and the bridge publishes only the states it pressed.
TEST_F(TwoProgramFaultTest, AClickAndABridgeCommandAtOnceNeverMixTheirPresses)
{
    StartWindow();
    TScratchDirectory Scratch("window-and-bridge");
    brokertest::TBroker Broker(Scratch.Path);
    const std::string Errors = Scratch.Path + "/bridge.err";
    TChildProcess Bridge({MQTT_PATH, "--port", std::to_string(Daemon->Port), "--mqtt-host", "127.0.0.1",
                          "--mqtt-port", std::to_string(Broker.Port())},
                         TChildOptions().Errors(TErrors::File, Errors));
    brokertest::TSubscriber States(Broker.Port(), {"plonder/b6E/availability", "plonder/b6E/socket/C/state"});
    ASSERT_TRUE(States.WaitFor("plonder/b6E/availability", "online", 60s));
    States.Seen.clear();

    constexpr int ROUNDS = 50;
    std::vector<std::string> Published;
    for (int Round = 0; Round < ROUNDS; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        const bool On = Round % 2 == 0;
        const std::string Payload = On ? "ON" : "OFF";
        std::thread Command([&] {
            brokertest::Publish(Broker.Port(), "plonder/b6E/socket/C/set", Payload);
        });
        ClickButton(On ? "A On" : "A Off");
        Command.join();
        // Two presses, in either order, each of one socket.
        std::set<std::string> Presses;
        for (int Press = 0; Press < 2; ++Press) {
            Presses.insert(Watch->NextPress());
        }
        const std::string Action = On ? " On" : " Off";
        ASSERT_EQ(Presses, (std::set<std::string>{"A" + Action, "C" + Action}));
        ASSERT_TRUE(Watch->WaitUntilReleased(5s)) << "held: " << Watch->Held();
        EXPECT_TRUE(SocketsAre({{'A', On}, {'C', On}}));
        const auto State = States.WaitFor("plonder/b6E/socket/C/state", Payload, 20s);
        ASSERT_TRUE(State.has_value()) << "no state " << Payload << " for C";
        Published.push_back(State->Payload);
        EXPECT_TRUE(VisibleWindows(DIALOG_TITLE).empty()) << "a click failed";
    }
    // Nothing but the states pressed, one each.
    std::vector<std::string> Seen;
    for (const auto& Message : States.Seen) {
        if (Message.Topic == "plonder/b6E/socket/C/state") {
            Seen.push_back(Message.Payload);
        }
    }
    EXPECT_EQ(Seen, Published);
    EXPECT_EQ(Bridge.Stop(SIGTERM), 0);
    EXPECT_TRUE(Program->Running());
}
#endif

INSTANTIATE_TEST_SUITE_P(
    Rows, PressFaultTest,
    ::testing::Values(
        // The window's "B On" makes requests 1 (a1 true), 2 (b1 true), 3 and 4 (the releases).
        TFaultRow{"WindowRestartAfterTheFirstLineWentTrue", TProgram::Window, "after 1 restart 500", 0, 0, true},
        TFaultRow{"WindowRestartDuringTheHold", TProgram::Window, "after 2 restart 500", 0, 0, true},
        TFaultRow{"WindowRestartAfterTheFirstRelease", TProgram::Window, "after 3 restart 500"},
        TFaultRow{"WindowRestartBeforeTheFirstClick", TProgram::Window, "restart 500"},
        TFaultRow{"WindowResetDuringTheHold", TProgram::Window, "after 2 drop reset"},
        TFaultRow{"WindowSigintDuringTheHold", TProgram::Window, "", SIGINT, 0},
        TFaultRow{"WindowSigtermDuringTheHold", TProgram::Window, "", SIGTERM, 0},
        TFaultRow{"WindowSighupDuringTheHold", TProgram::Window, "", SIGHUP, 0},
        // Two faults: the first in the press, the second in the set-up that follows the
        // reconnection (after its 1st, 2nd or 3rd request), whose requests expect no response.
        TFaultRow{"WindowRestartThenRestartAfterSetUpRequest1", TProgram::Window, "after 1 restart 500", 0, 0, true,
                  "after 1 restart 500"},
        TFaultRow{"WindowRestartThenRestartAfterSetUpRequest2", TProgram::Window, "after 1 restart 500", 0, 0, true,
                  "after 2 restart 500"},
        TFaultRow{"WindowRestartThenRestartAfterSetUpRequest3", TProgram::Window, "after 1 restart 500", 0, 0, true,
                  "after 3 restart 500"},
        TFaultRow{"WindowRestartThenResetAfterSetUpRequest1", TProgram::Window, "after 1 restart 500", 0, 0, true,
                  "after 1 drop reset"},
        TFaultRow{"WindowRestartThenResetAfterSetUpRequest2", TProgram::Window, "after 1 restart 500", 0, 0, true,
                  "after 2 drop reset"},
        TFaultRow{"WindowRestartThenResetAfterSetUpRequest3", TProgram::Window, "after 1 restart 500", 0, 0, true,
                  "after 3 drop reset"},
        // Back after 500 ms, the daemon has its board only 3 s after the restart, longer than the
        // window's read waits.
        TFaultRow{"WindowDaemonBackBeforeItsBoard", TProgram::Window, "after 2 restart 500", 0, 0, true, "hide 3000"},
        // plonder-switch's requests: 1 GetIdentity, 2 to 7 the set-up, 8 and 9 the first pair's
        // true requests. Its confirmations come late after that, so that a signal sent when the
        // lines are seen held surely falls into the press.
        TFaultRow{"SwitchSigintDuringTheHold", TProgram::Switch, "after 9 delay 1500", SIGINT, 130},
        TFaultRow{"SwitchSigtermDuringTheHold", TProgram::Switch, "after 9 delay 1500", SIGTERM, 143},
        TFaultRow{"SwitchSighupDuringTheHold", TProgram::Switch, "after 9 delay 1500", SIGHUP, 129},
        // Late from b1's confirmation on: the kill must come before the first release is sent.
        TFaultRow{"SwitchSigkillDuringTheHold", TProgram::Switch, "after 8 delay 1500", SIGKILL, 128 + SIGKILL},
        // The fifteenth request is the last release, confirmed before the daemon closes.
        TFaultRow{"SwitchDaemonClosesAfterTheLastConfirmation", TProgram::Switch, "after 15 drop graceful", 0,
                  0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
