// Catches a switching command that presses the wrong line, or any line at all for a socket or
// state that does not exist; a set-up or press that sends other calls, in another order or
// without its hold, than the programs rely on; a failed press that leaves a line it drove true
// without a release attempt, or says nothing reached the board when something may have; a look
// that presses while a line is held or not an output, or sets up when nothing needs it; and a
// press path that does not hold the board's press lock.
#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "press/BoardLock.h"
#include "press/BoardPress.h"
#include "press/LineLook.h"
#include "press/PressErrors.h"
#include "press/SocketSwitch.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScratchDirectory.h"

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

using deviceaccess::ENotConnectedException;
using deviceaccess::EQuandelException;
using deviceaccess::EResponseLostException;
using deviceaccess::ETimeoutException;
using deviceaccess::Exception;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A board in memory: records each SetPortConfiguration and GetPortConfiguration call instead of
// sending it and applies the first to its two ports, so that the reads show what the calls did.
// The calls whose indexes are in FailAt raise after being recorded, with Raise's kind; lines in
// Stuck keep their state whatever is asked.
class TRecordingVexa : public TKippelVexa {
public:
    enum class ERaise { NotSent, AnswerLost, TimeOut };

    explicit TRecordingVexa(TIPConnection& IPCon) : TKippelVexa("b6E", IPCon) {}

    void SetPortConfiguration(char Port, uint8_t SelectionMask, char Direction, bool Value) override
    {
        char Text[32];
        std::snprintf(Text, sizeof Text, "%c %02X %c %d", Port, SelectionMask, Direction, Value ? 1 : 0);
        Record(Text);
        const size_t P = Port == 'a' ? 0 : 1;
        if (Raise != ERaise::NotSent || FailAt.count(static_cast<int>(Calls.size()) - 1) == 0) {
            const uint8_t Free = static_cast<uint8_t>(SelectionMask & ~Stuck[P]);
            Directions[P] = static_cast<uint8_t>(Direction == 'i' ? Directions[P] | Free : Directions[P] & ~Free);
            Values[P] = static_cast<uint8_t>(Value ? Values[P] | Free : Values[P] & ~Free);
        }
        Fail();
    }

    uint8_t GetPort(char Port) override
    {
        Record(std::string("port ") + Port);
        Fail();
        return 0;
    }

    void GetPortConfiguration(char Port, uint8_t& DirectionMask, uint8_t& ValueMask) override
    {
        Record(std::string("get ") + Port);
        Fail();
        DirectionMask = Directions[Port == 'a' ? 0 : 1];
        ValueMask = Values[Port == 'a' ? 0 : 1];
    }

    std::set<int> FailAt;
    ERaise Raise = ERaise::NotSent;
    // Lines a4 to a7 and b2 to b7 are inputs and count for nothing.
    uint8_t Directions[2] = {0xF0, 0xFC};
    uint8_t Values[2] = {0x00, 0x00};
    uint8_t Stuck[2] = {0x00, 0x00};
    std::vector<std::string> Calls;
    std::vector<Clock::time_point> Times;

private:
    void Record(std::string Call)
    {
        Calls.push_back(std::move(Call));
        Times.push_back(Clock::now());
    }

    void Fail()
    {
        const int Index = static_cast<int>(Calls.size()) - 1;
        if (FailAt.count(Index) == 0) {
            return;
        }
        switch (Raise) {
        case ERaise::NotSent:
            throw ENotConnectedException("Not connected " + std::to_string(Index));
        case ERaise::AnswerLost:
            throw EResponseLostException("Not connected " + std::to_string(Index));
        case ERaise::TimeOut:
            throw ETimeoutException("Did not receive response in time for function ID 3");
        }
    }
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

// The failing call, then one release attempt of each line that may be true, socket line first;
// the error says what the press may have left. A plain "Not connected" says that the request
// never reached the daemon, so its line was not driven; a lost answer or a time-out may follow a
// request the board applied.
TEST(SocketSwitch, AFailedCallEndsThePressThereReleasesWhatItMayHaveDrivenTrueAndSaysSo)
{
    using ERaise = TRecordingVexa::ERaise;
    struct Case {
        std::set<int> FailAt;
        ERaise Raise;
        std::vector<std::string> Calls;
        std::string Error;
        bool CutShort;
    };
    const std::string TimedOut = "Did not receive response in time for function ID 3";
    const Case Cases[] = {
        {{0}, ERaise::NotSent, {"a 04 o 1"}, "Not connected 0", false},
        {{1}, ERaise::NotSent, {"a 04 o 1", "b 01 o 1", "a 04 o 0"}, "Not connected 1", true},
        // The first release failed: it is tried again, then the other line's.
        {{2}, ERaise::NotSent, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "a 04 o 0", "b 01 o 0"}, "Not connected 2", true},
        {{3}, ERaise::NotSent, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "b 01 o 0", "b 01 o 0"}, "Not connected 3", true},
        // A failing release attempt does not stop the other one.
        {{2, 3}, ERaise::NotSent, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "a 04 o 0", "b 01 o 0"}, "Not connected 2",
         true},
        {{2, 3, 4}, ERaise::NotSent, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "a 04 o 0", "b 01 o 0"},
         "Not connected 2", true},
        // Sent, and the answer lost with the connection: the board may have applied it.
        {{0}, ERaise::AnswerLost, {"a 04 o 1", "a 04 o 0"}, "Not connected 0", true},
        {{1}, ERaise::AnswerLost, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "b 01 o 0"}, "Not connected 1", true},
        // A true request whose confirmation timed out may have been applied.
        {{0}, ERaise::TimeOut, {"a 04 o 1", "a 04 o 0"}, TimedOut, true},
        {{1}, ERaise::TimeOut, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "b 01 o 0"}, TimedOut, true},
        {{3}, ERaise::TimeOut, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "b 01 o 0", "b 01 o 0"}, TimedOut, true},
    };
    TIPConnection IPCon;
    for (const Case& c : Cases) {
        TRecordingVexa IO(IPCon);
        IO.FailAt = c.FailAt;
        IO.Raise = c.Raise;
        std::string Error;
        bool CutShort = false;
        std::string Cause;
        try {
            // C off: the socket line's mask (0x04) is not the action line's (0x01).
            PressSwitch(IO, 'c', 0);
        } catch (const EPressCutShortException& Caught) {
            Error = Caught.what();
            CutShort = true;
            try {
                Caught.rethrow_nested();
            } catch (const EQuandelException& Nested) {
                Cause = Nested.what();
            }
        } catch (const EQuandelException& Caught) {
            Error = Caught.what();
        }
        const std::string Row = "failing call " + std::to_string(*c.FailAt.begin()) + " raise " +
                                std::to_string(static_cast<int>(c.Raise));
        EXPECT_EQ(Error, c.Error) << Row;
        EXPECT_EQ(IO.Calls, c.Calls) << Row;
        EXPECT_EQ(CutShort, c.CutShort) << Row;
        if (c.CutShort) {
            EXPECT_EQ(Cause, c.Error) << Row << ": the error that cut it short is kept";
        }
    }
    TRecordingVexa IO(IPCon);
    EXPECT_THROW(PressSwitch(IO, 'e', 1), Exception);
    EXPECT_TRUE(IO.Calls.empty());
}

const std::vector<std::string> SET_UP{"a 01 o 0", "a 02 o 0", "a 04 o 0", "a 08 o 0", "b 01 o 0", "b 02 o 0"};
const std::vector<std::string> READS{"get a", "get b"};

std::vector<std::string> Joined(std::vector<std::string> First, const std::vector<std::string>& Then)
{
    First.insert(First.end(), Then.begin(), Then.end());
    return First;
}

// The look: two reads alone when the six lines are outputs at false (other lines do not count);
// otherwise the set-up and two reads more; a line that the set-up cannot free fails it, naming
// the line and what is wrong with it.
TEST(LineLook, SetsUpOnlyWhatTheBoardShowsNotReadyAndRefusesALineItCannotFree)
{
    struct Case {
        const char* Name;
        uint8_t Directions[2];
        uint8_t Values[2];
        uint8_t Stuck[2];
        bool SetUp;
        std::string Error;
    };
    const Case Cases[] = {
        {"ready, other lines set", {0xF0, 0xFC}, {0xF0, 0xFC}, {0, 0}, false, ""},
        {"a2 held", {0xF0, 0xFC}, {0x04, 0x00}, {0, 0}, true, ""},
        {"a0 and b1 held", {0xF0, 0xFC}, {0x01, 0x02}, {0, 0}, true, ""},
        {"after power-up, all inputs", {0xFF, 0xFF}, {0x00, 0x00}, {0, 0}, true, ""},
        {"b0 an input", {0xF0, 0xFD}, {0x00, 0x00}, {0, 0}, true, ""},
        {"a3 stuck held", {0xF0, 0xFC}, {0x08, 0x00}, {0x08, 0}, true,
         "Board b6E keeps lines that its set-up cannot make outputs at false (a3 held); nothing was pressed"},
        {"b1 stuck input, a1 stuck held", {0xF0, 0xFE}, {0x02, 0x00}, {0x02, 0x02}, true,
         "Board b6E keeps lines that its set-up cannot make outputs at false (a1 held, b1 an input); nothing was "
         "pressed"},
    };
    TIPConnection IPCon;
    for (const Case& c : Cases) {
        TRecordingVexa IO(IPCon);
        std::copy(std::begin(c.Directions), std::end(c.Directions), IO.Directions);
        std::copy(std::begin(c.Values), std::end(c.Values), IO.Values);
        std::copy(std::begin(c.Stuck), std::end(c.Stuck), IO.Stuck);
        std::string Error;
        bool SetUp = false;
        try {
            SetUp = LookAtLines(IO, "b6E");
        } catch (const ELineNotReadyException& Caught) {
            Error = Caught.what();
            SetUp = true;
        }
        EXPECT_EQ(Error, c.Error) << c.Name;
        EXPECT_EQ(SetUp, c.SetUp) << c.Name;
        EXPECT_EQ(IO.Calls, c.SetUp ? Joined(Joined(READS, SET_UP), READS) : READS) << c.Name;
    }
}

class BoardPress : public ::testing::Test {
protected:
    TScratchDirectory Scratch{"board-press"};
    TIPConnection IPCon;
    TRecordingVexa IO{IPCon};
    TBoardPress Press{IO, TBoardAddress{"127.0.0.1", 4223, "b6E"}, 500ms, Scratch.Path};
    const std::string LockPath = BoardLockPath("127.0.0.1", 4223, "b6E", Scratch.Path);
};

// A press is its look, then its four requests; a held line left by anything is released first and
// never joins it; a look that fails presses nothing, and says nothing was pressed (not cut short).
TEST_F(BoardPress, EveryPressLooksFirstAndPressesOnlyWhenTheSixLinesAreReady)
{
    // The device does not await SetPortConfiguration's answer: a read after the release confirms
    // the four.
    Press.Press('c', 1);
    EXPECT_EQ(IO.Calls, Joined(READS, {"a 04 o 1", "b 02 o 1", "a 04 o 0", "b 02 o 0", "port b"}));

    // Another program's press cut short left a0 held: released before the press.
    IO.Values[0] = 0x01;
    IO.Calls.clear();
    Press.Press('b', 0);
    EXPECT_EQ(IO.Calls,
              Joined(Joined(Joined(READS, SET_UP), READS), {"a 02 o 1", "b 01 o 1", "a 02 o 0", "b 01 o 0", "port b"}));

    // A board that does not answer the look: nothing pressed, and the error is the read's own.
    IO.Calls.clear();
    IO.FailAt = {0};
    IO.Raise = TRecordingVexa::ERaise::TimeOut;
    EXPECT_THROW(
        {
            try {
                Press.Press('d', 1);
            } catch (const EPressCutShortException&) {
                ADD_FAILURE() << "a failed look counted as a press cut short";
            }
        },
        ETimeoutException);
    EXPECT_EQ(IO.Calls, std::vector<std::string>{"get a"});

    // Lost in the press itself after its first true request: cut short.
    IO.Calls.clear();
    IO.FailAt = {3};
    IO.Raise = TRecordingVexa::ERaise::NotSent;
    EXPECT_THROW(Press.Press('d', 1), EPressCutShortException);
    EXPECT_EQ(IO.Calls, Joined(READS, {"a 08 o 1", "b 02 o 1", "a 08 o 0"}));

    // A line the set-up cannot free: nothing pressed.
    IO.Calls.clear();
    IO.FailAt.clear();
    IO.Values[1] = 0x02;
    IO.Stuck[1] = 0x02;
    EXPECT_THROW(Press.Press('a', 1), ELineNotReadyException);
    EXPECT_EQ(IO.Calls, Joined(Joined(READS, SET_UP), READS));

    EXPECT_THROW(Press.Press('e', 1), Exception);
    EXPECT_THROW(Press.Press('a', 2), Exception);
}

// Each way to the board holds the press lock: another process holding it makes each of them wait
// for the given 500 ms, fail with EBoardBusyException naming what it was about, and send nothing;
// freed during the wait, the press goes ahead.
TEST_F(BoardPress, EveryPathWaitsForThePressLockAndSendsNothingWithoutIt)
{
    // The lock's file exists once anything took it.
    Press.Look();
    IO.Calls.clear();
    // The holder takes it on a descriptor that sleep inherits, so that ending sleep frees it.
    TChildProcess Holder({"/bin/sh", "-c", "exec 9<\"$1\" && flock 9 && exec sleep 30", "sh", LockPath});
    ASSERT_TRUE([&] {
        const auto Deadline = Clock::now() + 10s;
        while (Clock::now() < Deadline) {
            const int Fd = open(LockPath.c_str(), O_RDONLY | O_CLOEXEC);
            const bool Busy = Fd >= 0 && flock(Fd, LOCK_EX | LOCK_NB) != 0;
            if (Fd >= 0) {
                close(Fd);
            }
            if (Busy) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }()) << "the other process never took the lock";

    struct Path {
        const char* Name;
        std::function<void()> Call;
        std::string Busy;
    };
    const Path Paths[] = {
        {"press", [&] { Press.Press('c', 1); }, "another program is pressing socket C on board b6E"},
        {"look", [&] { Press.Look(); }, "another program is pressing a socket on board b6E"},
        {"set-up", [&] { Press.SetUpUnconfirmed(); }, "another program is pressing a socket on board b6E"},
    };
    for (const Path& P : Paths) {
        const auto Start = Clock::now();
        try {
            P.Call();
            ADD_FAILURE() << P.Name << ": went ahead while another process held the lock";
        } catch (const EBoardBusyException& Error) {
            EXPECT_THAT(std::string(Error.what()), ::testing::StartsWith(P.Busy)) << P.Name;
        }
        const auto Waited = Clock::now() - Start;
        EXPECT_GE(Waited, 500ms) << P.Name;
        EXPECT_LT(Waited, 5s) << P.Name;
        EXPECT_TRUE(IO.Calls.empty()) << P.Name;
    }

    std::thread Freer([&] {
        std::this_thread::sleep_for(200ms);
        Holder.Stop(SIGTERM);
    });
    Press.Press('c', 1);
    Freer.join();
    EXPECT_EQ(IO.Calls, Joined(READS, {"a 04 o 1", "b 02 o 1", "a 04 o 0", "b 02 o 0", "port b"}));
}

} // namespace
