// Catches the held lines that one program leaves joining another program's press: plonder-switch
// cut short, a board hidden from its daemon, a program killed in its hold, a window that starts
// without its board, and a click that meets a bridge command. Every program looks at the board's
// lines before it presses, so each row checks, from the board's watch stream, that the next press
// of the other program releases what is held first and switches its own socket alone, with no
// line held within 1 s of its end, and that each program ended with its documented status or is
// still usable.
#include "tests/e2e/PressFaultFixture.h"
#include "tests/support/ScratchDirectory.h"
#ifdef MQTT_PATH
#include "tests/support/Broker.h"
#endif

#include <gmock/gmock.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace pressfault;

class TwoProgramFaultTest : public TPressFaultSession {
protected:
    // The window's client on the daemon once it came back after a fault that dropped every
    // client: the one that has sent nothing, of the two connected after the first Before.
    int IdleClient(int Before)
    {
        for (int Client = Before + 1; Client <= Before + 2; ++Client) {
            if (PayloadsOf(Client).empty()) {
                return Client;
            }
        }
        return Before + 1;
    }
};

// plonder-switch loses its connection right after a0 went true, while the window is open and
// idle: plonder-switch connects once more, looks at the lines and releases a0 before it ends with
// 3; the window's reconnection sends nothing, and its next click looks and presses alone.
TEST_F(TwoProgramFaultTest, ASwitchRunCutShortReleasesItsLineBeforeAnIdleWindowsClick)
{
    StartWindow();
    // plonder-switch's requests: 1 GetIdentity, 2 and 3 the look, 4 a0 true.
    ASSERT_EQ(Control("after 4 restart 500"), "ok");
    auto Run = StartSwitch({"a", "on"});
    ASSERT_TRUE(Watch->WaitForLine("a0", true));
    const auto Status = Run->WaitExit(60s);
    EXPECT_EQ(Status.value_or(-1), 3);
    const std::string Errors = Run->ReadErrors(1s);
    EXPECT_THAT(Errors, ::testing::EndsWith("; lines released\n"));
    EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held() << "; " << Errors;
    // Both are back (clients 3 and 4, in either order): plonder-switch's with its look and set-up,
    // the window's with nothing sent over it.
    ASSERT_TRUE(WaitForEvent(LogPath, "connect", 4, 20s)) << "the window never connected again";
    std::this_thread::sleep_for(500ms);
    const int WindowClient = IdleClient(2);
    EXPECT_THAT(PayloadsOf(WindowClient), ::testing::IsEmpty());
    EXPECT_THAT(PayloadsOf(7 - WindowClient), ::testing::ElementsAreArray(Joined(Joined(LOOK, SET_UP), LOOK)));
    WindowPressesAlone(WindowClient, "C On", false);
}

// plonder-switch cut short by two faults: the daemon restarts after its request N (in its press),
// and its connection is reset after request M of the release it makes over the next connection.
// It ends with 3 and "lines may still be held" where the second fault cut the release short; the
// idle window, whose reconnections sent nothing, then looks before its click's press and switches
// "A Off" alone.
TEST_F(TwoProgramFaultTest, ASwitchRunCutShortTwiceNeverJoinsAnIdleWindowsNextClick)
{
    StartWindow();
    // plonder-switch's requests for "B On": 1 GetIdentity, 2 and 3 the look, 4 a1 true, 5 b1 true,
    // 6 and 7 the releases. Its release after the loss: 1 and 2 the look, 3 to 8 the
    // set-up, 9 and 10 the look again.
    const int Ns[] = {4, 5, 6};
    const int Ms[] = {1, 2, 4, 8, 9};
    bool On = false;
    for (const int N : Ns) {
        for (const int M : Ms) {
            SCOPED_TRACE("restart after request " + std::to_string(N) + ", reset after request " +
                         std::to_string(M) + " of the release");
            ASSERT_EQ(Control("clear"), "ok");
            ASSERT_EQ(Control("after " + std::to_string(N) + " restart 500"), "ok");
            auto Run = StartSwitch({"b", "on"});
            ASSERT_TRUE(Watch->WaitFor(
                [](const nlohmann::json& Event) { return Event.value("event", "") == "after"; }, 20s))
                << "the first fault never ran";
            ASSERT_EQ(Control("after " + std::to_string(M) + " drop reset"), "ok");
            const auto Status = Run->WaitExit(60s);
            EXPECT_EQ(Status.value_or(-1), 3) << Run->ReadErrors(1s);
            // A second fault the release did not reach stays armed through a clear.
            ASSERT_EQ(Control("after off"), "ok");
            ASSERT_EQ(Control("clear"), "ok");
            // The window is back on its own (after the restart, and perhaps the reset): one client,
            // the newest, as plonder-switch has ended.
            ASSERT_TRUE(WaitForClients(1)) << Control("state");
            int WindowClient = 0;
            for (const auto& Line : ReadLogLines(LogPath)) {
                if (Line.value("event", "") == "connect") {
                    WindowClient = std::max(WindowClient, Line["client"].get<int>());
                }
            }
            EXPECT_THAT(PayloadsOf(WindowClient), ::testing::IsEmpty()) << "the window sent by itself";
            On = !On;
            const size_t Before = PayloadsOf(WindowClient).size();
            ClickButton(On ? "A On" : "A Off");
            // The run's own press, held until the release, may end first.
            std::string Mine = Watch->NextPress();
            if (Mine == "B On") {
                Mine = Watch->NextPress();
            }
            EXPECT_EQ(Mine, On ? "A On" : "A Off");
            EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held();
            // The read that confirms the press follows its release: the daemon may log it a moment
            // after the board showed the release.
            const std::vector<std::string> Alone = LookAndPress('A', On, false);
            const std::vector<std::string> AfterSetUp = LookAndPress('A', On, true);
            std::vector<std::string> Sent;
            const auto Until = Clock::now() + 5s;
            for (;;) {
                const auto After = PayloadsOf(WindowClient);
                Sent.assign(After.begin() + static_cast<long>(std::min(Before, After.size())), After.end());
                if (Sent == Alone || Sent == AfterSetUp || Clock::now() >= Until) {
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_THAT(Sent, ::testing::AnyOf(::testing::ElementsAreArray(Alone), ::testing::ElementsAreArray(AfterSetUp)));
            EXPECT_TRUE(SocketsAre({{'A', On}, {'C', false}, {'D', false}})) << Control("state");
            ASSERT_TRUE(Program->Running());
            ASSERT_TRUE(VisibleWindows(DIALOG_TITLE).empty()) << "the click failed";
        }
    }
}

// plonder-switch with its board hidden from the daemon for 6 s right after its first line went
// true: its press is not confirmed and ends with 4, lines possibly held; once the board is back
// the idle window's click looks, releases them and switches its socket alone.
TEST_F(TwoProgramFaultTest, ASwitchRunWhoseBoardWasHiddenNeverJoinsAnIdleWindowsNextClick)
{
    StartWindow();
    ASSERT_EQ(Control("after 4 hide 6000"), "ok");
    auto Run = StartSwitch({"--timeout", "1000", "b", "on"});
    EXPECT_EQ(Run->WaitExit(60s).value_or(-1), 4);
    EXPECT_THAT(Run->ReadErrors(1s), ::testing::HasSubstr("lines may still be held"));
    WaitForBoard();
    Watch->WaitFor([](const nlohmann::json&) { return false; }, 200ms);
    EXPECT_EQ(Watch->Held(), "a1");
    WindowPressesAlone(1, "C On", true);
}

// plonder-switch killed in its hold leaves a1 and b1 held beside a window that is open and idle:
// the window's next click looks first, releases them and switches its own socket alone.
TEST_F(TwoProgramFaultTest, AProgramKilledInItsHoldNeverJoinsAnotherRunningProgramsPress)
{
    StartWindow();
    // Late from b1's confirmation on (1 GetIdentity, 2 and 3 the look, 4 a1 true, 5 b1 true): the
    // kill comes before the first release is sent.
    ASSERT_EQ(Control("after 4 delay 1500"), "ok");
    auto Run = StartSwitch({"b", "on"});
    ASSERT_TRUE(Watch->WaitForLine("b1", true));
    Run->Stop(SIGKILL);
    ASSERT_EQ(Control("clear"), "ok");
    Watch->WaitFor([](const nlohmann::json&) { return false; }, 300ms);
    ASSERT_EQ(Watch->Held(), "a1 b1");
    // The killed run's press held long enough to switch B on.
    WindowPressesAlone(1, "D On", true, {{'A', false}, {'B', true}, {'C', false}, {'D', false}});
}

// A window started while the daemon has no board opens at once, as its set-up waits for nothing;
// a click then fails on the look's read and presses nothing. Once the board is there (fresh from
// its power-up, the six lines inputs: the start-up set-up never reached it), the next click looks,
// sets the lines up and presses.
TEST_F(TwoProgramFaultTest, AWindowStartedWithoutItsBoardPressesNothingUntilTheBoardAnswers)
{
    ASSERT_EQ(Control("hide 3600000"), "ok");
    Program = Start({ProgramPath("PLONDER_TEST_PLONDER", PLONDER_EXE)});
    Window = WaitForWindow(WINDOW_TITLE);
    EXPECT_TRUE(VisibleWindows(DIALOG_TITLE).empty()) << "a dialog at start";
    EXPECT_EQ(WaitForRequests(SET_UP.size()).size(), SET_UP.size());

    ClickButton("C On");
    const unsigned long Dialog = WaitForWindow(DIALOG_TITLE, 20s);
    EXPECT_EQ(DialogText(Dialog), ErrorDialogText("Did not receive response in time for function ID 4."));
    Keys(Dialog, "alt+o");
    EXPECT_EQ(PayloadsOf(1), Joined(SET_UP, {"61"})) << "a press without a look";

    ASSERT_EQ(Control("clear"), "ok");
    WindowPressesAlone(1, "C On", true);
}

#ifdef MQTT_PATH
// The bridge on a board beside the window, online; its log goes to a file of the scratch
// directory.
class TBridgeBeside {
public:
    explicit TBridgeBeside(uint16_t DaemonPort)
        : Scratch("bridge-beside"), Broker(Scratch.Path), Errors(Scratch.Path + "/bridge.err"),
          Bridge({ProgramPath("PLONDER_TEST_MQTT", MQTT_PATH), "--port", std::to_string(DaemonPort), "--mqtt-host", "127.0.0.1", "--mqtt-port",
                  std::to_string(Broker.Port())},
                 TChildOptions().Errors(TErrors::File, Errors)),
          States(Broker.Port(), {"plonder/b6E/availability", "plonder/b6E/socket/+/state"})
    {
    }

    // The bridge and the board online, as a newcomer reads them: the retained availabilities
    // first, then what follows.
    bool Online()
    {
        brokertest::TSubscriber Bridged(Broker.Port(), {"plonder/b6E/availability"});
        brokertest::TSubscriber Boarded(Broker.Port(), {"plonder/b6E/board"});
        return Bridged.WaitFor("plonder/b6E/availability", "online", 60s).has_value() &&
               Boarded.WaitFor("plonder/b6E/board", "online", 60s).has_value();
    }
    void Command(char Socket, const std::string& Payload)
    {
        brokertest::Publish(Broker.Port(), std::string("plonder/b6E/socket/") + Socket + "/set", Payload);
    }
    std::optional<brokertest::TMessage> State(char Socket, const std::string& Payload)
    {
        return States.WaitFor(std::string("plonder/b6E/socket/") + Socket + "/state", Payload, 20s);
    }
    std::string Log() const
    {
        std::ifstream In(Errors);
        return std::string(std::istreambuf_iterator<char>(In), {});
    }

    TScratchDirectory Scratch;
    brokertest::TBroker Broker;
    const std::string Errors;
    TChildProcess Bridge;
    brokertest::TSubscriber States;
};

// plonder-switch with its board hidden for 6 s right after its first line went true, beside a
// running bridge: the daemon tells the bridge the board is gone and back, and the bridge's look
// at its return releases the line, so that its next command switches its own socket alone.
TEST_F(TwoProgramFaultTest, ASwitchRunWhoseBoardWasHiddenNeverJoinsARunningBridgesNextCommand)
{
    TBridgeBeside Beside(Daemon->Port);
    ASSERT_TRUE(Beside.Online()) << Beside.Log();
    ASSERT_EQ(Control("after 4 hide 6000"), "ok");
    auto Run = StartSwitch({"--timeout", "1000", "b", "on"});
    EXPECT_EQ(Run->WaitExit(60s).value_or(-1), 4);
    EXPECT_THAT(Run->ReadErrors(1s), ::testing::HasSubstr("lines may still be held"));
    WaitForBoard();
    ASSERT_TRUE(Beside.Online()) << Beside.Log();
    EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held() << "; " << Beside.Log();
    Beside.Command('D', "ON");
    std::string Press = Watch->NextPress();
    EXPECT_EQ(Press, "D On") << Beside.Log();
    EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held();
    EXPECT_TRUE(Beside.State('D', "ON").has_value()) << Beside.Log();
    EXPECT_TRUE(SocketsAre({{'A', false}, {'B', false}, {'C', false}, {'D', true}}));
    EXPECT_EQ(Beside.Bridge.Stop(SIGTERM), 0);
}

// The bridge's press whose socket line's answer is lost with the connection (the request
// applied, its answer 300 ms late, the connection closed meanwhile): the state is published as
// unknown, the line is released once the bridge is back, and its next command presses alone.
TEST_F(TwoProgramFaultTest, ABridgePressWhoseAnswerWasLostIsToldUnknownAndReleased)
{
    TBridgeBeside Beside(Daemon->Port);
    ASSERT_TRUE(Beside.Online()) << Beside.Log();
    ASSERT_EQ(Control("delay 300"), "ok");
    // The bridge's press: 1 and 2 the look, 3 the socket line true.
    ASSERT_EQ(Control("after 3 drop graceful"), "ok");
    Beside.Command('C', "ON");
    const auto Unknown = Beside.State('C', "None");
    ASSERT_TRUE(Unknown.has_value()) << Beside.Log();
    ASSERT_EQ(Control("clear"), "ok");
    EXPECT_TRUE(Watch->WaitUntilReleased(10s)) << "held: " << Watch->Held() << "; " << Beside.Log();
    EXPECT_THAT(Beside.Log(), ::testing::HasSubstr("socket C ON failed: Not connected; it may have reached the board"));
    ASSERT_TRUE(Beside.Online()) << Beside.Log();
    Beside.Command('B', "ON");
    std::string Press = Watch->NextPress();
    if (Press == "C On") {
        // The press the lost answer belonged to, held until the release.
        Press = Watch->NextPress();
    }
    EXPECT_EQ(Press, "B On");
    EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held();
    EXPECT_TRUE(Beside.State('B', "ON").has_value()) << Beside.Log();
    EXPECT_EQ(Beside.Bridge.Stop(SIGTERM), 0);
}

// A 10-pair plonder-switch run while the window clicks and the bridge switches: the press lock
// lets each of them in turn, so every press is made, each of its own socket alone, and a click is
// not starved by a run that presses again at once: its press comes within one of the run's (the
// one in progress when the click came), give or take one for the click's way to the window.
TEST_F(TwoProgramFaultTest, ARunBesideAClickingWindowAndASwitchingBridgeStarvesNoneAndMixesNothing)
{
    StartWindow();
    TBridgeBeside Beside(Daemon->Port);
    ASSERT_TRUE(Beside.Online()) << Beside.Log();
    std::vector<std::string> Pairs;
    for (int Pair = 0; Pair < 10; ++Pair) {
        Pairs.insert(Pairs.end(), {"a", Pair % 2 == 0 ? "on" : "off"});
    }
    auto Run = StartSwitch(Pairs);
    ASSERT_TRUE(Watch->WaitForLine("a0", true)) << "the run never pressed";
    std::map<std::string, int> Presses;
    for (int Round = 0; Round < 4; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        const bool On = Round % 2 == 0;
        ClickButton(On ? "C On" : "C Off");
        Beside.Command('D', On ? "ON" : "OFF");
        int RunsBefore = 0;
        bool Clicked = false, Commanded = false;
        while (!Clicked || !Commanded) {
            const std::string Press = Watch->NextPress(20s);
            ASSERT_NE(Press, "(no press)") << Beside.Log();
            ++Presses[Press];
            if (Press.starts_with("A ")) {
                RunsBefore += Clicked ? 0 : 1;
            } else if (Press == (On ? "C On" : "C Off")) {
                Clicked = true;
            } else if (Press == (On ? "D On" : "D Off")) {
                Commanded = true;
            } else {
                FAIL() << "a press of no one's: " << Press;
            }
        }
        EXPECT_LE(RunsBefore, 2) << "the click waited behind the run's presses";
        EXPECT_TRUE(VisibleWindows(DIALOG_TITLE).empty()) << "a click failed";
        EXPECT_TRUE(Beside.State('D', On ? "ON" : "OFF").has_value()) << Beside.Log();
    }
    EXPECT_EQ(Run->WaitExit(60s).value_or(-1), 0) << Run->ReadErrors(1s);
    while (Presses["A On"] + Presses["A Off"] < 10) {
        const std::string Press = Watch->NextPress(20s);
        ASSERT_TRUE(Press == "A On" || Press == "A Off") << Press;
        ++Presses[Press];
    }
    EXPECT_EQ(Presses, (std::map<std::string, int>{{"A Off", 5}, {"A On", 5}, {"C Off", 2}, {"C On", 2},
                                                  {"D Off", 2}, {"D On", 2}}));
    EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held();
    EXPECT_TRUE(SocketsAre({{'A', false}, {'B', false}, {'C', false}, {'D', false}}));
    EXPECT_EQ(Beside.Bridge.Stop(SIGTERM), 0);
    EXPECT_TRUE(Program->Running());
}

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


} // namespace
