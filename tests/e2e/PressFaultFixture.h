#pragma once

// The fixture of the fault tables: vexasim with its watch stream, the shipped window on its own X
// server, plonder-switch, and what the board shows of them. The board's lines are read from its
// watch stream, never from the programs.
//
// PLONDER_TEST_PLONDER, PLONDER_TEST_SWITCH and PLONDER_TEST_MQTT, when set, name other builds of the programs to
// run instead (an older build, to see which rows it fails).
#include "tests/support/PlonderSession.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pressfault {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> SET_UP = {"61016f00", "61026f00", "61046f00", "61086f00", "62016f00", "62026f00"};
// The window's set-up at its start: the six, unconfirmed.
const std::vector<std::string> WINDOW_SET_UP = SET_UP;
// The look before every press: both ports' configuration read.
const std::vector<std::string> LOOK = {"61", "62"};

inline std::vector<std::string> Joined(std::vector<std::string> First, const std::vector<std::string>& Then)
{
    First.insert(First.end(), Then.begin(), Then.end());
    return First;
}

// The four requests of a press of Socket with the action line of State.
inline std::vector<std::string> PressOf(char Socket, bool On)
{
    static const char* Masks[] = {"01", "02", "04", "08"};
    const std::string Mask = Masks[Socket - 'A'];
    const std::string Action = On ? "02" : "01";
    return {"61" + Mask + "6f01", "62" + Action + "6f01", "61" + Mask + "6f00", "62" + Action + "6f00"};
}

// The window's read after a press's release (GetPort 'b'): the board answers it only once it
// applied the four, which confirms them.
const std::vector<std::string> CONFIRM = {"62"};

// A window press's requests after its look: the four alone, or after the set-up and a second look
// when the look found a line not ready; then the read that confirms them.
inline std::vector<std::string> LookAndPress(char Socket, bool On, bool SetUp)
{
    return Joined(SetUp ? Joined(Joined(Joined(LOOK, SET_UP), LOOK), PressOf(Socket, On)) : Joined(LOOK, PressOf(Socket, On)),
                  CONFIRM);
}

const std::vector<std::string> SWITCH_LINES = {"a0", "a1", "a2", "a3", "b0", "b1"};

inline std::string ProgramPath(const char* Variable, const char* Built)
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

class TPressFaultSession : public PlonderSessionTest {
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

    // The window's next press: its socket alone, released within 1 s of its end, after the look and
    // the set-up when SetUp (the look found a line held), and the window still runs. Expected:
    // the sockets as they must be afterwards, Socket's own state aside. Any dialog left open is
    // closed with OK first.
    void WindowPressesAlone(int Client, const std::string& Button, bool SetUp,
                            std::map<char, bool> Expected = {{'A', false}, {'B', false}, {'C', false}, {'D', false}})
    {
        for (const unsigned long Dialog : VisibleWindows(DIALOG_TITLE)) {
            Keys(Dialog, "alt+o");
        }
        const auto Deadline = Clock::now() + 10s;
        while (!VisibleWindows(DIALOG_TITLE).empty() && Clock::now() < Deadline) {
            std::this_thread::sleep_for(20ms);
        }
        const char Socket = Button[0];
        const bool On = Button.ends_with(" On");
        const size_t Before = PayloadsOf(Client).size();
        ClickButton(Button);
        std::string Press = Watch->NextPress();
        if (SetUp && Press != Button) {
            // The set-up's release ends the press whose lines were held: then comes the click's.
            Press = Watch->NextPress();
        }
        EXPECT_EQ(Press, Button);
        EXPECT_TRUE(Watch->WaitUntilReleased(1s)) << "held 1 s after the press: " << Watch->Held();
        std::vector<std::string> After;
        const std::vector<std::string> Wanted = LookAndPress(Socket, On, SetUp);
        const auto Until = Clock::now() + 5s;
        do {
            const auto All = PayloadsOf(Client);
            After.assign(All.begin() + static_cast<long>(std::min(Before, All.size())), All.end());
        } while (After.size() < Wanted.size() && Clock::now() < Until);
        EXPECT_EQ(After, Wanted);
        Expected[Socket] = On;
        EXPECT_TRUE(SocketsAre(Expected)) << Control("state");
        EXPECT_TRUE(Program->Running());
    }

    // Waits until the board is back from a `hide` (at most 20 s).
    void WaitForBoard()
    {
        const auto Deadline = Clock::now() + 20s;
        while (nlohmann::json::parse(Control("state").substr(3))["faults"]["hidden_ms"].get<int>() > 0 &&
               Clock::now() < Deadline) {
            std::this_thread::sleep_for(20ms);
        }
    }

    // Waits until the daemon counts Clients clients (the window back after a fault, say).
    bool WaitForClients(int Clients, std::chrono::milliseconds Timeout = 20s)
    {
        const auto Deadline = Clock::now() + Timeout;
        while (Clock::now() < Deadline) {
            if (nlohmann::json::parse(Control("state").substr(3))["clients"].get<int>() == Clients) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::unique_ptr<TBoardWatch> Watch;
};


} // namespace pressfault
