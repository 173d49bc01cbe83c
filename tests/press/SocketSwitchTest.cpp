// Catches a switching command that presses the wrong line, or any line at all for a socket or
// state that does not exist; a set-up or press that sends other calls, in another order or
// without its hold, than the programs rely on; a failed press that leaves a line it drove true
// without a release attempt; and a mark of possibly held lines that is lost or set wrongly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "press/SocketSwitch.h"
#include "press/SwitchLines.h"
#include "connection/IPConnection.h"
#include "devices/KippelVexa.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records each SetPortConfiguration call instead of sending it, the failing ones too; the calls
// whose indexes are in FailAt raise after being recorded.
class TRecordingVexa : public TKippelVexa {
public:
    explicit TRecordingVexa(TIPConnection& IPCon) : TKippelVexa("b6E", IPCon) {}

    void SetPortConfiguration(char Port, uint8_t SelectionMask, char Direction, bool Value) override
    {
        char Text[32];
        std::snprintf(Text, sizeof Text, "%c %02X %c %d", Port, SelectionMask, Direction, Value ? 1 : 0);
        Calls.emplace_back(Text);
        Times.push_back(Clock::now());
        const int Index = static_cast<int>(Calls.size()) - 1;
        if (FailAt.count(Index) != 0) {
            if (TimeOut) {
                throw ETimeoutException("Did not receive response in time for function ID 3");
            }
            throw ENotConnectedException("Not connected " + std::to_string(Index));
        }
    }

    std::set<int> FailAt;
    // A confirmation that did not come: the request may have reached the board.
    bool TimeOut = false;
    std::vector<std::string> Calls;
    std::vector<Clock::time_point> Times;
};

TEST(SocketSwitch, EachButtonPressesItsSocketAndActionLine)
{
    struct Case {
        char Device;
        int32_t State;
        uint8_t Socket;
        uint8_t Action;
    };
    const Case Cases[] = {
        {'a', 1, 0x01, 0x02}, {'a', 0, 0x01, 0x01}, {'b', 1, 0x02, 0x02}, {'b', 0, 0x02, 0x01},
        {'c', 1, 0x04, 0x02}, {'c', 0, 0x04, 0x01}, {'d', 1, 0x08, 0x02}, {'d', 0, 0x08, 0x01},
    };
    for (const Case& c : Cases) {
        const TSwitchMasks Masks = ComputeSwitchMasks(c.Device, c.State);
        EXPECT_EQ(Masks.Socket, c.Socket) << c.Device << c.State;
        EXPECT_EQ(Masks.Action, c.Action) << c.Device << c.State;
    }
}

TEST(SocketSwitch, UnknownSocketsAndStatesAreRefused)
{
    const std::pair<char, int32_t> Cases[] = {{'e', 1}, {'A', 1}, {'`', 0}, {'a', 2}, {'a', -1}, {'d', 8}};
    for (const auto& [Device, State] : Cases) {
        EXPECT_THROW(ComputeSwitchMasks(Device, State), Exception) << Device << State;
    }
}

TEST(SocketSwitch, SetUpMakesTheSixLinesOutputsAtFalseInOrder)
{
    TIPConnection IPCon;
    TRecordingVexa IO(IPCon);
    ConfigureSwitchLines(IO);
    EXPECT_EQ(IO.Calls,
              (std::vector<std::string>{"a 01 o 0", "a 02 o 0", "a 04 o 0", "a 08 o 0", "b 01 o 0", "b 02 o 0"}));
}

TEST(SocketSwitch, PressHoldsSocketAndActionLineThenReleasesThemInTheSameOrder)
{
    TIPConnection IPCon;
    TRecordingVexa IO(IPCon);
    PressSwitch(IO, 'c', 1);
    ASSERT_EQ(IO.Calls, (std::vector<std::string>{"a 04 o 1", "b 02 o 1", "a 04 o 0", "b 02 o 0"}));
    EXPECT_GE(IO.Times[2] - IO.Times[1], std::chrono::milliseconds(SWITCH_HOLD_MS));
}

// The failing call, then one release attempt of each line already driven true, socket line
// first; the error that ended the press is the one raised. "Not connected" says that the request
// never reached the daemon, so its line was not driven.
TEST(SocketSwitch, AFailedCallEndsThePressThereAndReleasesWhatItDroveTrue)
{
    struct Case {
        std::set<int> FailAt;
        bool TimeOut;
        std::vector<std::string> Calls;
        std::string Error;
    };
    const Case Cases[] = {
        {{0}, false, {"a 01 o 1"}, "Not connected 0"},
        {{1}, false, {"a 01 o 1", "b 01 o 1", "a 01 o 0"}, "Not connected 1"},
        // The first release failed: it is tried again, then the other line's.
        {{2}, false, {"a 01 o 1", "b 01 o 1", "a 01 o 0", "a 01 o 0", "b 01 o 0"}, "Not connected 2"},
        {{3}, false, {"a 01 o 1", "b 01 o 1", "a 01 o 0", "b 01 o 0", "b 01 o 0"}, "Not connected 3"},
        // A failing release attempt does not stop the other one.
        {{2, 3}, false, {"a 01 o 1", "b 01 o 1", "a 01 o 0", "a 01 o 0", "b 01 o 0"}, "Not connected 2"},
        {{2, 3, 4}, false, {"a 01 o 1", "b 01 o 1", "a 01 o 0", "a 01 o 0", "b 01 o 0"}, "Not connected 2"},
        // A true request whose confirmation timed out may have been applied.
        {{0}, true, {"a 01 o 1", "a 01 o 0"}, "Did not receive response in time for function ID 3"},
        {{1}, true, {"a 01 o 1", "b 01 o 1", "a 01 o 0", "b 01 o 0"},
         "Did not receive response in time for function ID 3"},
    };
    TIPConnection IPCon;
    for (const Case& c : Cases) {
        TRecordingVexa IO(IPCon);
        IO.FailAt = c.FailAt;
        IO.TimeOut = c.TimeOut;
        std::string Error;
        try {
            PressSwitch(IO, 'a', 0);
        } catch (const EQuandelException& Caught) {
            Error = Caught.what();
        }
        const std::string Row = "failing call " + std::to_string(*c.FailAt.begin()) + (c.TimeOut ? " (time-out)" : "");
        EXPECT_EQ(Error, c.Error) << Row;
        EXPECT_EQ(IO.Calls, c.Calls) << Row;
    }
    TRecordingVexa IO(IPCon);
    EXPECT_THROW(PressSwitch(IO, 'e', 1), Exception);
    EXPECT_TRUE(IO.Calls.empty());
}

// The mark: set by the first true request of a press, whether the press succeeds or fails (unless
// nothing reached the daemon), kept through a failed set-up, cleared only by a complete one;
// SetUpIfMayBeHeld sends nothing without it.
TEST(SwitchLines, PossiblyHeldFromAPressUntilTheNextCompleteSetUp)
{
    const std::vector<std::string> SetUp{"a 01 o 0", "a 02 o 0", "a 04 o 0", "a 08 o 0", "b 01 o 0", "b 02 o 0"};
    TIPConnection IPCon;
    TRecordingVexa IO(IPCon);
    TSwitchLines Lines(IO);
    EXPECT_FALSE(Lines.MayBeHeld());
    EXPECT_FALSE(Lines.SetUpIfMayBeHeld());
    EXPECT_TRUE(IO.Calls.empty());

    EXPECT_THROW(Lines.Press('e', 1), Exception);
    EXPECT_FALSE(Lines.MayBeHeld());

    Lines.Press('b', 1);
    EXPECT_TRUE(Lines.MayBeHeld()) << "a release written without a response can still be lost";
    IO.Calls.clear();
    EXPECT_TRUE(Lines.SetUpIfMayBeHeld());
    EXPECT_EQ(IO.Calls, SetUp);
    EXPECT_FALSE(Lines.MayBeHeld());
    EXPECT_FALSE(Lines.SetUpIfMayBeHeld());

    // Refused before anything went out: nothing can be held.
    IO.Calls.clear();
    IO.FailAt = {0};
    EXPECT_THROW(Lines.Press('c', 0), ENotConnectedException);
    EXPECT_FALSE(Lines.MayBeHeld());
    EXPECT_FALSE(Lines.SetUpIfMayBeHeld());
    EXPECT_EQ(IO.Calls, std::vector<std::string>{"a 04 o 1"});

    IO.Calls.clear();
    IO.FailAt = {1};
    EXPECT_THROW(Lines.Press('c', 0), ENotConnectedException);
    EXPECT_TRUE(Lines.MayBeHeld());
    IO.Calls.clear();
    IO.FailAt = {3};
    EXPECT_THROW(Lines.SetUpIfMayBeHeld(), ENotConnectedException);
    EXPECT_TRUE(Lines.MayBeHeld()) << "a set-up cut short released only some lines";
    IO.Calls.clear();
    IO.FailAt.clear();
    Lines.SetUp();
    EXPECT_EQ(IO.Calls, SetUp);
    EXPECT_FALSE(Lines.MayBeHeld());
}

// A set-up asked for from another thread while a press holds its lines waits for the press: its
// six requests never fall between the press's four.
TEST(SwitchLines, ASetUpNeverFallsIntoAPress)
{
    TIPConnection IPCon;
    TRecordingVexa IO(IPCon);
    TSwitchLines Lines(IO);
    std::atomic<bool> Started{false};
    std::thread Presser([&] {
        Started = true;
        Lines.Press('d', 1);
    });
    while (!Started || Lines.MayBeHeld() == false) {
        std::this_thread::yield();
    }
    const bool Sent = Lines.SetUpIfMayBeHeld();
    Presser.join();
    EXPECT_TRUE(Sent);
    ASSERT_EQ(IO.Calls.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(IO.Calls.begin(), IO.Calls.begin() + 4),
              (std::vector<std::string>{"a 08 o 1", "b 02 o 1", "a 08 o 0", "b 02 o 0"}));
    EXPECT_FALSE(Lines.MayBeHeld());
}

} // namespace
