// Catches an on-timer of the shipped plonder-web whose Off the board gets early, late, never or
// twice: at its end, across a restart and a stop longer than the timer, after an Off from
// plonder-switch, with the daemon away at the end, and with the service killed as its Off was
// done. What reached the board is read from the daemon's log, never from the service.
#include <gmock/gmock.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include "press/BoardLock.h"
#include "press/BoardRecord.h"
#include "tests/web/WebFixture.h"
#include "web/TimerStore.h"

namespace {

using namespace webtest;
using ::testing::HasSubstr;

// How long nothing must happen before a test believes that nothing will.
constexpr milliseconds QUIET{1500};
const std::string JSON = "Content-Type: application/json";

class TimerProgramTest : public WebTest {
protected:
    // On for Seconds through the API, answered once the board confirmed the On.
    void OnFor(char Socket, int Seconds)
    {
        const THttpResponse Answer = Send({"POST", std::string("/api/v1/sockets/") + Socket, {JSON},
                                         R"({"state":"on","for":)" + std::to_string(Seconds) + "}"});
        ASSERT_EQ(Answer.Status, 200) << Answer.Body << WebErrors();
    }

    // The presses the board saw, as "C On, C Off".
    std::string Seen() const
    {
        std::string Text;
        for (const TPress& Press : Presses()) {
            Text += (Text.empty() ? "" : ", ") + Press.Sockets + " " + Press.Action;
        }
        return Text;
    }

    bool WaitForSeen(const std::string& Text, milliseconds Timeout = LONG_WAIT)
    {
        return WaitUntil([&] { return Seen() == Text; }, Timeout, milliseconds(20));
    }

    // The board saw Text and, QUIET later, nothing more.
    void ExpectSeenAndNoMore(const std::string& Text, milliseconds Timeout = LONG_WAIT)
    {
        EXPECT_TRUE(WaitForSeen(Text, Timeout)) << Seen() << "\n" << WebErrors();
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(Seen(), Text) << WebErrors();
    }

    // The time from the end of the press Earlier to the end of the press Later, in ms.
    int64_t BetweenMs(size_t Earlier, size_t Later) const
    {
        const std::vector<TPress> Seen = Presses();
        return Later < Seen.size() ? (Seen[Later].EndUs - Seen[Earlier].EndUs) / 1000 : -1;
    }

    nlohmann::json SocketView(char Socket) { return State()["sockets"][static_cast<size_t>(Socket - 'a')]; }

    std::string StatePath() const { return Directory + "/state"; }
};

TEST_F(TimerProgramTest, OnForThreeSecondsIsSwitchedOffAfterThreeSeconds)
{
    StartWebReachable();
    const int64_t Before = NowUs() / 1000;
    OnFor('c', 3);
    const nlohmann::json View = SocketView('c');
    ASSERT_TRUE(View["until"].is_number()) << View.dump();
    EXPECT_GE(View["until"].get<int64_t>(), Before + 3000);
    EXPECT_LE(View["until"].get<int64_t>(), NowUs() / 1000 + 3000);
    ExpectSeenAndNoMore("C On, C Off");
    // From the On's release to the Off's: the 3 s, then the Off's own 300 ms hold.
    EXPECT_GE(BetweenMs(0, 1), 3000 + 250);
    EXPECT_LT(BetweenMs(0, 1), 3000 + 300 + 4000);
    EXPECT_TRUE(SocketView('c')["until"].is_null());
}

TEST_F(TimerProgramTest, APendingTimerSurvivesARestartAndFiresOnce)
{
    StartWebReachable();
    OnFor('a', 6);
    EXPECT_EQ(StopWeb(SIGTERM), 0);
    StartWebReachable();
    EXPECT_TRUE(SocketView('a')["until"].is_number());
    ExpectSeenAndNoMore("A On, A Off");
    EXPECT_GE(BetweenMs(0, 1), 6000 + 250);
}

TEST_F(TimerProgramTest, AStopLongerThanTheTimerFiresItOnceAtTheStart)
{
    StartWebReachable();
    OnFor('b', 2);
    EXPECT_EQ(StopWeb(SIGTERM), 0);
    std::this_thread::sleep_for(milliseconds(3500));
    EXPECT_EQ(Seen(), "B On");
    const int64_t Started = NowUs();
    StartWeb();
    ExpectSeenAndNoMore("B On, B Off");
    EXPECT_THAT(WebErrors(), HasSubstr("socket B: its timer ended at"));
    EXPECT_THAT(WebErrors(), HasSubstr("while the service was stopped"));
    EXPECT_GE(Presses().back().EndUs, Started);
    // Nor again at the next start.
    EXPECT_EQ(StopWeb(SIGTERM), 0);
    StartWebReachable();
    ExpectSeenAndNoMore("B On, B Off");
}

// A second service with the first one's state directory, for another board, would press the
// Offs of the first one's timers there after a restart: it does not start.
TEST_F(TimerProgramTest, ASecondServiceWithTheSameStateDirectoryDoesNotStart)
{
    StartWebReachable();
    const simtest::TSimProcess Other({"--quiet"});
    const TRunResult Second = RunToEnd({WEB_PATH, "--port", std::to_string(Other.Port), "--listen-port", "0",
                                        "--state-dir", StatePath()},
                                       LONG_WAIT);
    EXPECT_EQ(Second.Exit, 1) << Second.Errors;
    EXPECT_THAT(Second.Errors, HasSubstr("another program keeps its timers there"));
}

// An Off from another program ends the timer; an On from one neither ends nor extends it.
TEST_F(TimerProgramTest, AnOffFromPlonderSwitchCancelsItAndAnOnDoesNotExtendIt)
{
    StartWebReachable();
    // Long enough for both runs of plonder-switch on a slow machine.
    OnFor('d', 8);
    OnFor('a', 8);
    const auto Switch = [&](const char* Socket, const char* State) {
        const TRunResult Run = RunToEnd({SWITCH_PATH, "--port", std::to_string(Daemon->Port), Socket, State}, LONG_WAIT);
        EXPECT_EQ(Run.Exit, 0) << Run.Errors;
    };
    Switch("d", "off");
    Switch("a", "on");
    EXPECT_TRUE(WaitUntil([&] { return SocketView('d')["until"].is_null(); }, LONG_WAIT)) << WebErrors();
    EXPECT_TRUE(SocketView('a')["until"].is_number());
    ExpectSeenAndNoMore("D On, A On, D Off, A On, A Off");
    EXPECT_GE(BetweenMs(1, 4), 8000);
}

TEST_F(TimerProgramTest, TheDaemonAwayAtTheEndGetsTheOffWhenItReturnsOnce)
{
    StartWebReachable();
    OnFor('c', 2);
    const int64_t Away = NowUs();
    ASSERT_EQ((*Control)("restart 6000").rfind("ok", 0), 0u);
    EXPECT_TRUE(WaitUntil([&] { return SocketView('c')["overdue"] == true; }, milliseconds(5500))) << WebErrors();
    EXPECT_EQ(Seen(), "C On");
    // The daemon's return, the service's connection again and the Off's next try.
    ExpectSeenAndNoMore("C On, C Off", milliseconds(90000));
    EXPECT_GE(Presses().back().EndUs, Away + 6000 * 1000);
    EXPECT_TRUE(SocketView('c')["until"].is_null());
}

// The worst moment of a crash: the board's record has the timer's Off as done, the service's file
// does not yet. The file's directory is moved away while the Off is pressed (the file then says
// firing), so that the service's save after the press goes elsewhere, and the service is killed
// once the record has the Off: the file is then as that crash leaves it, whatever the timing. The
// next start must not press the Off again.
TEST_F(TimerProgramTest, KilledAsItsOffWasDoneItIsNotMadeAgain)
{
    const std::string Record = BoardRecordPath(BoardLockPath("127.0.0.1", Daemon->Port, "b6E"));
    StartWebReachable();
    const int64_t Set = NowUs() / 1000;
    OnFor('b', 1);
    ASSERT_TRUE(WaitUntil(
        [&] {
            try {
                return TTimerStore(StatePath()).Load()[1].Stage == ETimerStage::Firing;
            } catch (const ETimerStoreException&) {
                return false;
            }
        },
        LONG_WAIT, milliseconds(1)))
        << WebErrors();
    std::filesystem::rename(StatePath(), StatePath() + ".kept");
    ASSERT_TRUE(WaitUntil(
        [&] {
            try {
                const TSocketRecord Socket = ParseBoardRecord(ReadWholeFile(Record)).Sockets[1];
                return Socket.Action == 0 && Socket.Result == EPressOutcome::Done && Socket.WhenMs >= Set;
            } catch (const EBoardRecordException&) {
                return false;
            }
        },
        LONG_WAIT))
        << WebErrors();
    StopWeb(SIGKILL);
    std::filesystem::remove_all(StatePath());
    std::filesystem::rename(StatePath() + ".kept", StatePath());
    ASSERT_EQ(TTimerStore(StatePath()).Load()[1].Stage, ETimerStage::Firing);

    StartWebReachable();
    ExpectSeenAndNoMore("B On, B Off");
    EXPECT_TRUE(SocketView('b')["until"].is_null());
    EXPECT_THAT(WebErrors(), HasSubstr("socket B: switched off at the end of its timer (the record has its Off"));
}

} // namespace
