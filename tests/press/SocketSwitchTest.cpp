// Catches a switching command that presses the wrong line, or any line at all for a socket or
// state that does not exist; a set-up or press that sends other calls, in another order or
// without its hold, than the programs rely on; a failed press that leaves a line it drove true
// without a release attempt; a mark of possibly held lines that is lost or set wrongly, a set-up
// that counts as done before the board confirmed it; and a press lock that lets two programs'
// presses overlap, or a lock file that another user could not take.
#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "press/BoardLock.h"
#include "press/SocketSwitch.h"
#include "press/SwitchLines.h"
#include "tests/support/ScratchDirectory.h"
#include "connection/IPConnection.h"
#include "devices/KippelVexa.h"
#include "tests/support/Deadline.h"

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

    // Records "get a" and answers with the port's value in Ports; raises when ReadFails.
    uint8_t GetPort(char Port) override
    {
        Calls.push_back(std::string("get ") + Port);
        Times.push_back(Clock::now());
        if (ReadFails) {
            throw ETimeoutException("Did not receive response in time for function ID 2");
        }
        return Port == 'a' ? Ports[0] : Ports[1];
    }

    std::set<int> FailAt;
    // A confirmation that did not come: the request may have reached the board.
    bool TimeOut = false;
    bool ReadFails = false;
    uint8_t Ports[2] = {0xF0, 0xFC};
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
    bool LinesMayBeTrue = false;
    PressSwitch(IO, 'c', 1, LinesMayBeTrue);
    EXPECT_TRUE(LinesMayBeTrue);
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
        {{0}, false, {"a 04 o 1"}, "Not connected 0"},
        {{1}, false, {"a 04 o 1", "b 01 o 1", "a 04 o 0"}, "Not connected 1"},
        // The first release failed: it is tried again, then the other line's.
        {{2}, false, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "a 04 o 0", "b 01 o 0"}, "Not connected 2"},
        {{3}, false, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "b 01 o 0", "b 01 o 0"}, "Not connected 3"},
        // A failing release attempt does not stop the other one.
        {{2, 3}, false, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "a 04 o 0", "b 01 o 0"}, "Not connected 2"},
        {{2, 3, 4}, false, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "a 04 o 0", "b 01 o 0"}, "Not connected 2"},
        // A true request whose confirmation timed out may have been applied.
        {{0}, true, {"a 04 o 1", "a 04 o 0"}, "Did not receive response in time for function ID 3"},
        {{1}, true, {"a 04 o 1", "b 01 o 1", "a 04 o 0", "b 01 o 0"},
         "Did not receive response in time for function ID 3"},
    };
    TIPConnection IPCon;
    for (const Case& c : Cases) {
        TRecordingVexa IO(IPCon);
        IO.FailAt = c.FailAt;
        IO.TimeOut = c.TimeOut;
        std::string Error;
        bool LinesMayBeTrue = false;
        try {
            // C off: the socket line's mask (0x04) is not the action line's (0x01).
            PressSwitch(IO, 'c', 0, LinesMayBeTrue);
        } catch (const EQuandelException& Caught) {
            Error = Caught.what();
        }
        const std::string Row = "failing call " + std::to_string(*c.FailAt.begin()) + (c.TimeOut ? " (time-out)" : "");
        EXPECT_EQ(Error, c.Error) << Row;
        EXPECT_EQ(IO.Calls, c.Calls) << Row;
        EXPECT_EQ(LinesMayBeTrue, c.Calls.size() > 1) << Row;
    }
    TRecordingVexa IO(IPCon);
    bool LinesMayBeTrue = false;
    EXPECT_THROW(PressSwitch(IO, 'e', 1, LinesMayBeTrue), Exception);
    EXPECT_TRUE(IO.Calls.empty());
}

const std::vector<std::string> SET_UP{"a 01 o 0", "a 02 o 0", "a 04 o 0", "a 08 o 0", "b 01 o 0", "b 02 o 0"};

std::vector<std::string> Joined(std::vector<std::string> First, const std::vector<std::string>& Then)
{
    First.insert(First.end(), Then.begin(), Then.end());
    return First;
}

// The six requests, then one read of each port.
const std::vector<std::string> CONFIRMED_SET_UP = Joined(SET_UP, {"get a", "get b"});

class SwitchLines : public ::testing::Test {
protected:
    TScratchDirectory Scratch{"switch-lines"};
    const std::string LockPath = BoardLockPath("127.0.0.1", 4223, "b6E", Scratch.Path);
    TIPConnection IPCon;
    TRecordingVexa IO{IPCon};
    TSwitchLines Lines{IO, LockPath, "b6E"};
};

// The mark starts set; only a set-up the board confirmed clears it, and the next press makes an
// owed set-up first: one whose confirmation does not come, or whose reads show a line still true,
// presses nothing.
TEST_F(SwitchLines, ASetUpCountsOnlyOnceTheBoardConfirmedIt)
{
    EXPECT_TRUE(Lines.MayBeHeld());
    EXPECT_TRUE(Lines.SetUpOwed());

    // A board that does not answer: the six went out, the set-up stays owed.
    IO.ReadFails = true;
    EXPECT_FALSE(Lines.TrySetUp());
    EXPECT_EQ(IO.Calls, Joined(SET_UP, {"get a"}));
    EXPECT_TRUE(Lines.SetUpOwed());

    IO.Calls.clear();
    EXPECT_THROW(Lines.Press('b', 1), ETimeoutException);
    EXPECT_EQ(IO.Calls, Joined(SET_UP, {"get a"})) << "a press after a set-up that was not confirmed";
    EXPECT_TRUE(Lines.SetUpOwed());

    // The board answers, but a line is still true (another program's press on another machine).
    IO.ReadFails = false;
    IO.Ports[1] = 0xFE;
    IO.Calls.clear();
    EXPECT_THROW(Lines.Press('b', 1), EQuandelException);
    EXPECT_EQ(IO.Calls, CONFIRMED_SET_UP);
    EXPECT_TRUE(Lines.SetUpOwed());

    // Lines other than the six do not count.
    IO.Ports[1] = 0xFC;
    IO.Calls.clear();
    Lines.Press('b', 1);
    EXPECT_EQ(IO.Calls, Joined(CONFIRMED_SET_UP, {"a 02 o 1", "b 02 o 1", "a 02 o 0", "b 02 o 0"}));
    EXPECT_FALSE(Lines.SetUpOwed());
    EXPECT_TRUE(Lines.MayBeHeld()) << "a release written without a response can still be lost";

    // Nothing owed: a press is its four requests alone.
    IO.Calls.clear();
    Lines.Press('c', 0);
    EXPECT_EQ(IO.Calls, (std::vector<std::string>{"a 04 o 1", "b 01 o 1", "a 04 o 0", "b 01 o 0"}));
}

// After a lost connection: a set-up is owed only if a press came since the last confirmed one;
// one cut short by a second loss stays owed. A press refused before anything went out leaves the
// mark as it was.
TEST_F(SwitchLines, AReturnedConnectionGetsASetUpOnlyAfterAPress)
{
    ASSERT_TRUE(Lines.TrySetUp());
    EXPECT_FALSE(Lines.MayBeHeld());
    Lines.ConnectionLost();
    IO.Calls.clear();
    EXPECT_FALSE(Lines.SetUpIfOwed());
    EXPECT_TRUE(IO.Calls.empty());

    IO.FailAt = {0};
    EXPECT_THROW(Lines.Press('c', 0), ENotConnectedException);
    Lines.ConnectionLost();
    EXPECT_FALSE(Lines.MayBeHeld());
    EXPECT_FALSE(Lines.SetUpIfOwed());
    EXPECT_EQ(IO.Calls, std::vector<std::string>{"a 04 o 1"});

    IO.FailAt.clear();
    Lines.Press('d', 1);
    EXPECT_FALSE(Lines.SetUpOwed()) << "the same connection carried the releases";
    Lines.ConnectionLost();
    EXPECT_TRUE(Lines.SetUpOwed());

    // Lost again after the set-up's second request.
    IO.Calls.clear();
    IO.FailAt = {1};
    EXPECT_THROW(Lines.SetUpIfOwed(), ENotConnectedException);
    EXPECT_TRUE(Lines.SetUpOwed()) << "a set-up cut short released only some lines";
    IO.Calls.clear();
    IO.FailAt.clear();
    EXPECT_TRUE(Lines.SetUpIfOwed());
    EXPECT_EQ(IO.Calls, CONFIRMED_SET_UP);
    EXPECT_FALSE(Lines.SetUpOwed());
    EXPECT_FALSE(Lines.MayBeHeld());

    // A press whose confirmation timed out after a true request owes a set-up without any loss.
    IO.Calls.clear();
    IO.TimeOut = true;
    IO.FailAt = {1};
    EXPECT_THROW(Lines.Press('a', 1), ETimeoutException);
    EXPECT_TRUE(Lines.SetUpOwed());
}

// A device that waits for the board's confirmation of each request has its set-up confirmed by
// those six: no reads.
TEST_F(SwitchLines, ConfirmedRequestsNeedNoReads)
{
    IO.SetResponseExpected(KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION, true);
    Lines.SetUp();
    EXPECT_EQ(IO.Calls, SET_UP);
    EXPECT_FALSE(Lines.SetUpOwed());
}

// A set-up asked for from another thread while a press holds its lines waits for the press: its
// six requests never fall between the press's four.
TEST_F(SwitchLines, ASetUpNeverFallsIntoAPress)
{
    ASSERT_TRUE(Lines.TrySetUp());
    IO.Calls.clear();
    std::thread Presser([&] { Lines.Press('d', 1); });
    const bool Marked =
        WaitUntil([&] { return Lines.MayBeHeld(); }, std::chrono::seconds(10), std::chrono::milliseconds(1));
    Lines.ConnectionLost();
    const bool Sent = Marked && Lines.SetUpIfOwed();
    Presser.join();
    ASSERT_TRUE(Marked) << "the press never set the mark";
    EXPECT_TRUE(Sent);
    ASSERT_EQ(IO.Calls.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(IO.Calls.begin(), IO.Calls.begin() + 4),
              (std::vector<std::string>{"a 08 o 1", "b 02 o 1", "a 08 o 0", "b 02 o 0"}));
    EXPECT_FALSE(Lines.MayBeHeld());
}

// Another program holding the board's lock: a press waits up to 2 s, then fails naming the socket
// and the board and sends nothing; once the lock is free it presses.
TEST_F(SwitchLines, APressWaitsForAnotherProgramsPressAndGivesUpAfterTwoSeconds)
{
    ASSERT_TRUE(Lines.TrySetUp());
    IO.Calls.clear();
    const int Other = open(LockPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Other, 0);
    ASSERT_EQ(flock(Other, LOCK_EX), 0);
    const auto Start = Clock::now();
    try {
        Lines.Press('c', 1);
        ADD_FAILURE() << "pressed while another program held the lock";
    } catch (const EBoardBusyException& Error) {
        EXPECT_STREQ(Error.what(), "another program is pressing socket C on board b6E");
    }
    EXPECT_GE(Clock::now() - Start, BOARD_LOCK_WAIT);
    EXPECT_TRUE(IO.Calls.empty());
    EXPECT_THROW(Lines.SetUp(), EBoardBusyException);
    EXPECT_TRUE(IO.Calls.empty());

    // Freed during the wait: the press goes ahead.
    std::thread Freer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(Other);
    });
    Lines.Press('c', 1);
    Freer.join();
    EXPECT_EQ(IO.Calls.size(), 4u);
}

// The lock file: made with mode 0644 whatever the umask, so that another user can open it
// read-only and take the lock; one that exists is opened, not made again; the name keeps no
// character that could leave the directory.
TEST(BoardLock, TheFileIsReadableByAllAndTheNameStaysInItsDirectory)
{
    TScratchDirectory Scratch("board-lock");
    const std::string Path = BoardLockPath("127.0.0.1", 4223, "b6E", Scratch.Path);
    EXPECT_EQ(Path, Scratch.Path + "/plonder-127.0.0.1-4223-b6E.lock");
    EXPECT_EQ(BoardLockPath("::1", 1, "../x y", "/run/lock"), "/run/lock/plonder-__1-1-.._x_y.lock");
    EXPECT_EQ(BoardLockPath("h/..", 1, "/", "/d"), "/d/plonder-h_..-1-_.lock");

    const mode_t Before = umask(077);
    {
        const TBoardLockHold Hold(Path, BOARD_LOCK_WAIT, "busy");
    }
    umask(Before);
    struct stat Info{};
    ASSERT_EQ(stat(Path.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 07777, 0644u);

    // A file the program cannot write, as another user's is: it is still taken.
    ASSERT_EQ(chmod(Path.c_str(), 0444), 0);
    {
        const TBoardLockHold Hold(Path, BOARD_LOCK_WAIT, "busy");
        EXPECT_THROW(TBoardLockHold(Path, std::chrono::milliseconds(50), "busy"), EBoardBusyException);
    }
    EXPECT_NO_THROW(TBoardLockHold(Path, std::chrono::milliseconds(50), "busy"));
    // A directory that is not there names the file.
    try {
        TBoardLockHold(Scratch.Path + "/none/x.lock", std::chrono::milliseconds(50), "busy");
        ADD_FAILURE() << "no error";
    } catch (const Exception& Error) {
        EXPECT_THAT(std::string(Error.what()), ::testing::HasSubstr(Scratch.Path + "/none/x.lock"));
    }
}

} // namespace
