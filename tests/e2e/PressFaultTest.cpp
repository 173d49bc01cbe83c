// Catches a press cut short by a fault that leaves a line held, so that a later press switches a
// socket nobody asked for: one fault at one point of a press, for the shipped window and
// plonder-switch against vexasim. The daemon's `after` command places a fault at an exact request;
// the board's lines are read from its watch stream, never from the program. Each row then checks
// that the next press of another socket looks at the lines first, releases what is held and
// switches that socket alone, with no line held within 1 s of its end; that the window sent
// nothing by itself after its connection returned; and that the window is still usable or the CLI
// ended with its documented status.
#include "tests/e2e/PressFaultFixture.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace pressfault;

enum class TProgram { Window, Switch };

// Whether a fault leaves a line held. Either: it depends on how soon the connection was back (a
// reset, which the window's reconnection follows at once, may let the press's releases through).
enum class EHeld { No, Yes, Either };

struct TFaultRow {
    const char* Name;
    TProgram Program;
    // A control command armed before the press (such as "after 3 restart 500"), or run before any
    // click when nothing is pressed.
    std::string Fault;
    // A signal sent once the press holds its two lines, 0 for none.
    int Signal = 0;
    // The window: whether it ends (with status 0). The CLI: its exit status.
    int Status = 0;
    // The window: the press surely fails, so its error dialog opens.
    bool Dialog = false;
    // The window: whether the next click's look finds a line held and sets the lines up first.
    EHeld Held = EHeld::No;
    // The window: a second control command, armed once the first fault has run, that falls into
    // the next click (such as "after 3 restart 500": right after the first request of the set-up
    // its look found needed); that click then fails and presses nothing, and the one after it
    // presses. Or "hide MS": the daemon is back before its board.
    std::string Then = "";
    // The window, with Then: whether the third click's look still finds a line held.
    EHeld StillHeld = EHeld::No;
    // The CLI: how many runs in a row meet the fault, each with the status and the board's sockets
    // checked, for a fault whose outcome a run may meet on one side of a race or the other.
    int Runs = 1;
};

void PrintTo(const TFaultRow& Row, std::ostream* Out)
{
    *Out << Row.Name;
}

class PressFaultTest : public TPressFaultSession, public ::testing::WithParamInterface<TFaultRow> {
protected:
    // The window: the fault, the connection's return and the next press.
    void WindowRow(const TFaultRow& Row);
    // plonder-switch: the fault, the status, and the next run's press.
    void SwitchRow(const TFaultRow& Row);
};

void PressFaultTest::WindowRow(const TFaultRow& Row)
{
    StartWindow();
    const bool Click = Row.Fault.starts_with("after ") || Row.Signal != 0;
    if (Click) {
        if (!Row.Fault.empty()) {
            ASSERT_EQ(Control(Row.Fault), "ok");
        }
        ClickButton("B On");
        ASSERT_TRUE(Watch->WaitForLine("a1", true)) << "the press never began";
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

    const bool Hidden = Row.Fault.find(" hide ") != std::string::npos;
    if (Click) {
        ASSERT_TRUE(
            Watch->WaitFor([](const nlohmann::json& Event) { return Event.value("event", "") == "after"; }, 20s))
            << "the fault never ran";
    }
    int Client = 1;
    if (Hidden) {
        // No TCP loss: the board is back after its time away, and the window never noticed.
        WaitForBoard();
    } else {
        // The connection returns by itself, and nothing is sent over it but what was left of the
        // press when it was back before the press's end (a reset, and no pause), with the read
        // that confirms it.
        Client = 2;
        ASSERT_TRUE(WaitForEvent(LogPath, "connect", Client, 20s)) << "the window never connected again";
        std::this_thread::sleep_for(1s);
        EXPECT_THAT(PayloadsOf(Client),
                    ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre("62026f00", "62"),
                                     ::testing::ElementsAre("61026f00", "62026f00", "62")))
            << "sent by itself after the connection returned";
    }

    if (Row.Dialog) {
        WaitForWindow(DIALOG_TITLE, 10s);
    }
    for (const unsigned long Dialog : VisibleWindows(DIALOG_TITLE)) {
        EXPECT_EQ(DialogText(Dialog), ErrorDialogText("Not connected."));
        Keys(Dialog, "alt+o");
    }

    // What the board holds now decides what the next click's look must do.
    Watch->WaitFor([](const nlohmann::json&) { return false; }, 200ms);
    bool Held = !Watch->Held().empty();
    if (Row.Held != EHeld::Either) {
        EXPECT_EQ(Held, Row.Held == EHeld::Yes) << "held: " << Watch->Held();
    }
    if (Row.Then.starts_with("hide ")) {
        ASSERT_EQ(Control(Row.Then), "ok");
        WaitForBoard();
    } else if (!Row.Then.empty()) {
        // The next click's look finds a1 held; its set-up is cut short by the second fault. It
        // then fails and presses nothing, or, when the rest of its set-up and its second look went
        // over the connection that was back at once (a reset), presses its own socket alone.
        ASSERT_EQ(Control(Row.Then), "ok");
        ClickButton("D On");
        ASSERT_TRUE(
            Watch->WaitFor([](const nlohmann::json& Event) { return Event.value("event", "") == "after"; }, 20s))
            << "the second fault never ran";
        const std::string Press = Watch->NextPress(2s);
        if (Press == "(no press)") {
            const unsigned long Dialog = WaitForWindow(DIALOG_TITLE, 20s);
            EXPECT_EQ(DialogText(Dialog), ErrorDialogText("Not connected."));
            EXPECT_FALSE(Watch->Lines["a3"]) << "a press after a set-up cut short";
            Keys(Dialog, "alt+o");
        } else {
            EXPECT_EQ(Press, "D On");
            EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held();
        }
        for (const unsigned long Dialog : VisibleWindows(DIALOG_TITLE)) {
            Keys(Dialog, "alt+o");
        }
        const auto Sent = PayloadsOf(Client);
        EXPECT_THAT(std::vector<std::string>(Sent.begin(), Sent.begin() + static_cast<long>(std::min<size_t>(3, Sent.size()))),
                    ::testing::ElementsAre("61", "62", "61016f00"));
        ++Client;
        ASSERT_TRUE(WaitForEvent(LogPath, "connect", Client, 20s)) << "the window never connected again";
        std::this_thread::sleep_for(200ms);
        Watch->WaitFor([](const nlohmann::json&) { return false; }, 200ms);
        Held = !Watch->Held().empty();
        if (Row.StillHeld != EHeld::Either) {
            EXPECT_EQ(Held, Row.StillHeld == EHeld::Yes) << "held: " << Watch->Held();
        }
    }

    // Usable without a restart, and the next press switches its own socket alone.
    if (Row.Then.starts_with("after ")) {
        WindowPressesAlone(Client, "A On", Held, {{'A', false}, {'C', false}});
    } else {
        WindowPressesAlone(Client, "D On", Held, {{'A', false}, {'C', false}, {'D', false}});
    }
}

void PressFaultTest::SwitchRow(const TFaultRow& Row)
{
    // A first run sets the lines up, so that the rows' runs count: 1 GetIdentity, then for each of
    // the two pairs the look's two reads and the press's four requests.
    ASSERT_EQ(RunSwitch({"d", "off"}), 0);
    ASSERT_EQ(Watch->NextPress(), "D Off");
    const std::vector<std::string> Pairs = {"b", "on", "c", "on"};
    // The runs before the last, each checked as the last is below up to the next run's press.
    for (int Earlier = 1; Earlier < Row.Runs && !HasFailure(); ++Earlier) {
        SCOPED_TRACE("run " + std::to_string(Earlier) + " of " + std::to_string(Row.Runs));
        ASSERT_EQ(Control(Row.Fault), "ok");
        auto Run = StartSwitch(Pairs);
        EXPECT_EQ(Run->WaitExit(60s).value_or(-1), Row.Status) << Run->ReadErrors(1s);
        ASSERT_EQ(Control("clear"), "ok");
        EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held();
    }
    if (HasFailure()) {
        return;
    }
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
            // Nothing can release them: they stay held until the next press looks at them.
            std::this_thread::sleep_for(300ms);
            Watch->WaitFor([](const nlohmann::json&) { return false; }, 100ms);
            EXPECT_EQ(Watch->Held(), "a1 b1");
        } else {
            EXPECT_EQ(Watch->NextPress(5s), "B On");
        }
    } else {
        Status = Run->WaitExit(60s).value_or(-1);
    }
    const std::string Errors = Run->ReadErrors(1s);
    EXPECT_EQ(Status, Row.Status) << Errors;
    if (Row.Status == 0 && Row.Signal == 0) {
        EXPECT_EQ(Errors, "") << "a run that did its job";
    }
    ASSERT_EQ(Control("clear"), "ok");

    if (Row.Signal != 0 && Row.Signal != SIGKILL) {
        EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held();
        // No further pair after the signal.
        for (const auto& Event : Watch->Events) {
            EXPECT_FALSE(Event.value("event", "") == "line" && Event["line"] == "a2") << Event.dump();
        }
    }

    // The next run looks before its press, which switches its own socket alone.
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

// A stop signal while plonder-switch releases after a lost connection (the daemon restarts right
// after the run's first line went true, and is away for 1.5 s, which the run's second connection
// waits for) waits for that release as for a press: the run ends with 3, naming the pair that
// failed and saying the lines were released, never "stopped before" that pair; no line is left
// held, and the next run presses its own socket alone.
TEST_F(PressFaultTest, ASignalDuringTheReleaseAfterALossWaitsForIt)
{
    ASSERT_EQ(RunSwitch({"d", "off"}), 0);
    ASSERT_EQ(Watch->NextPress(), "D Off");
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(Signal));
        ASSERT_EQ(Control("clear"), "ok");
        // 1 GetIdentity, 2 and 3 the look, 4 a1 true.
        ASSERT_EQ(Control("after 4 restart 1500"), "ok");
        auto Run = StartSwitch({"b", "on"});
        ASSERT_TRUE(Watch->WaitFor(
            [](const nlohmann::json& Event) { return Event.value("event", "") == "after"; }, 20s))
            << "the fault never ran";
        // The run has lost its connection and tries the next one every 100 ms.
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(Run->Running()) << Run->ReadErrors(1s);
        ASSERT_EQ(kill(Run->Id(), Signal), 0);
        EXPECT_EQ(Run->WaitExit(60s).value_or(-1), 3);
        const std::string Errors = Run->ReadErrors(1s);
        EXPECT_THAT(Errors, ::testing::HasSubstr("(switching socket B on): Not connected; lines released\n"));
        EXPECT_THAT(Errors, ::testing::Not(::testing::HasSubstr("stopped by")));
        EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held: " << Watch->Held();
        ASSERT_EQ(Control("clear"), "ok");
        EXPECT_EQ(RunSwitch({"d", "on"}), 0);
        std::string Press;
        do {
            Press = Watch->NextPress(5s);
        } while (Press != "(no press)" && Press.find('D') == std::string::npos);
        EXPECT_EQ(Press, "D On");
        EXPECT_TRUE(SocketsAre({{'A', false}, {'C', false}, {'D', true}}));
        EXPECT_EQ(RunSwitch({"d", "off"}), 0);
    }
}

// Between presses a stop signal ends the window at once in every state: idle, with the error
// dialog of a failed click open, and right after its connection returned, after a press, to a
// daemon that is back before its board (nothing is sent then, so nothing is waited for).
TEST_F(PressFaultTest, AStopSignalBetweenPressesEndsTheWindowAtOnce)
{
    enum class EState { Idle, DialogOpen, BackBeforeItsBoard };
    const std::pair<const char*, EState> States[] = {
        {"idle", EState::Idle}, {"dialog open", EState::DialogOpen}, {"back before its board", EState::BackBeforeItsBoard}};
    int Clients = 0;
    for (const auto& [Name, State] : States) {
        SCOPED_TRACE(Name);
        ASSERT_EQ(Control("clear"), "ok");
        StartWindow();
        ++Clients;
        if (State == EState::DialogOpen) {
            ASSERT_EQ(Control("hide 60000"), "ok");
            ClickButton("C On");
            WaitForWindow(DIALOG_TITLE, 20s);
        } else if (State == EState::BackBeforeItsBoard) {
            // After a press, whose releases expected no answer.
            ClickButton("C On");
            ASSERT_EQ(Watch->NextPress(), "C On");
            ASSERT_TRUE(Watch->WaitUntilReleased(5s));
            ASSERT_EQ(Control("restart 500"), "ok dropped 1");
            ASSERT_EQ(Control("hide 60000"), "ok");
            ++Clients;
            ASSERT_TRUE(WaitForEvent(LogPath, "connect", Clients, 20s)) << "the window never connected again";
            std::this_thread::sleep_for(100ms);
        }
        const auto Sent = Clock::now();
        ASSERT_EQ(kill(Program->Id(), SIGTERM), 0);
        EXPECT_EQ(Program->WaitExit(10s), 0);
        EXPECT_LT(Clock::now() - Sent, 1500ms) << "a stop between presses waited";
        if (State == EState::BackBeforeItsBoard) {
            EXPECT_THAT(PayloadsOf(Clients), ::testing::IsEmpty()) << "sent something by itself";
        }
        Program.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PressFaultTest,
    ::testing::Values(
        // The window's "B On" makes requests 1 and 2 (the look), 3 (a1 true), 4 (b1 true), 5 and 6
        // (the releases).
        TFaultRow{"WindowRestartAfterTheFirstLineWentTrue", TProgram::Window, "after 3 restart 500", 0, 0, true,
                  EHeld::Yes},
        TFaultRow{"WindowRestartDuringTheHold", TProgram::Window, "after 4 restart 500", 0, 0, true, EHeld::Yes},
        TFaultRow{"WindowRestartAfterTheFirstRelease", TProgram::Window, "after 5 restart 500", 0, 0, false,
                  EHeld::Yes},
        TFaultRow{"WindowRestartBeforeTheFirstClick", TProgram::Window, "restart 500"},
        TFaultRow{"WindowResetDuringTheHold", TProgram::Window, "after 4 drop reset", 0, 0, false, EHeld::Either},
        TFaultRow{"WindowSigintDuringTheHold", TProgram::Window, "", SIGINT, 0},
        TFaultRow{"WindowSigtermDuringTheHold", TProgram::Window, "", SIGTERM, 0},
        TFaultRow{"WindowSighupDuringTheHold", TProgram::Window, "", SIGHUP, 0},
        // The board drops off its daemon for 2 s without a TCP loss, after the first line went
        // true, during the hold, after the first release: the window's requests expect no answer,
        // so it sees nothing, and what the board missed stays held until the next click looks.
        TFaultRow{"WindowBoardHiddenAfterTheFirstLineWentTrue", TProgram::Window, "after 3 hide 2000", 0, 0, false,
                  EHeld::Yes},
        TFaultRow{"WindowBoardHiddenDuringTheHold", TProgram::Window, "after 4 hide 2000", 0, 0, false, EHeld::Yes},
        TFaultRow{"WindowBoardHiddenAfterTheFirstRelease", TProgram::Window, "after 5 hide 2000", 0, 0, false,
                  EHeld::Yes},
        // Two faults: the first in the press, leaving a1 held; the second in the set-up that the
        // next click's look finds needed (after its 1st, 2nd or 3rd request: a0, a1, a2), whose
        // requests expect no response. Once a1's release went out, nothing is held any more.
        TFaultRow{"WindowRestartThenRestartAfterSetUpRequest1", TProgram::Window, "after 3 restart 500", 0, 0, true,
                  EHeld::Yes, "after 3 restart 500", EHeld::Yes},
        TFaultRow{"WindowRestartThenRestartAfterSetUpRequest2", TProgram::Window, "after 3 restart 500", 0, 0, true,
                  EHeld::Yes, "after 4 restart 500", EHeld::No},
        TFaultRow{"WindowRestartThenRestartAfterSetUpRequest3", TProgram::Window, "after 3 restart 500", 0, 0, true,
                  EHeld::Yes, "after 5 restart 500", EHeld::No},
        TFaultRow{"WindowRestartThenResetAfterSetUpRequest1", TProgram::Window, "after 3 restart 500", 0, 0, true,
                  EHeld::Yes, "after 3 drop reset", EHeld::Either},
        TFaultRow{"WindowRestartThenResetAfterSetUpRequest2", TProgram::Window, "after 3 restart 500", 0, 0, true,
                  EHeld::Yes, "after 4 drop reset", EHeld::No},
        TFaultRow{"WindowRestartThenResetAfterSetUpRequest3", TProgram::Window, "after 3 restart 500", 0, 0, true,
                  EHeld::Yes, "after 5 drop reset", EHeld::No},
        // Back after 500 ms, the daemon has its board only 3 s after the restart.
        TFaultRow{"WindowDaemonBackBeforeItsBoard", TProgram::Window, "after 4 restart 500", 0, 0, true, EHeld::Yes,
                  "hide 3000"},
        // plonder-switch's requests once the lines are set up: 1 GetIdentity, 2 and 3 the look, 4
        // and 5 the first pair's true requests. Its confirmations come late after that, so that a
        // signal sent when the lines are seen held surely falls into the press.
        TFaultRow{"SwitchSigintDuringTheHold", TProgram::Switch, "after 5 delay 1500", SIGINT, 130},
        TFaultRow{"SwitchSigtermDuringTheHold", TProgram::Switch, "after 5 delay 1500", SIGTERM, 143},
        TFaultRow{"SwitchSighupDuringTheHold", TProgram::Switch, "after 5 delay 1500", SIGHUP, 129},
        // Late from b1's confirmation on: the kill must come before the first release is sent.
        TFaultRow{"SwitchSigkillDuringTheHold", TProgram::Switch, "after 4 delay 1500", SIGKILL, 128 + SIGKILL},
        // The thirteenth request is the last release, confirmed before the daemon closes: the run
        // did its job and says nothing. The close reaches the connection's threads at about the
        // moment the run ends (the run has nothing left to send or wait for), before its end in
        // about 8 runs of 10 on a loaded machine and after it in the rest; so that an end which
        // raises on a connection already lost (a Disconnect where EnsureDisconnected belongs) fails
        // the row on every run of the suite, it is met eight times.
        TFaultRow{.Name = "SwitchDaemonClosesAfterTheLastConfirmation", .Program = TProgram::Switch,
                  .Fault = "after 13 drop graceful", .Runs = 8}),
    [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
