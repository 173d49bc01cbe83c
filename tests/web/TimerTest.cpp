// Catches an on-timer whose Off comes early, late, never or twice: across a restart, a crash at
// the worst moment, a wall clock set forward or back, presses of other programs in the board's
// record, and Off presses that are not done; and a stop that does not wait for a press or starts
// one.
#include <gmock/gmock.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "press/BoardRecord.h"
#include "tests/support/Deadline.h"
#include "tests/support/ForkedBody.h"
#include "tests/support/ScratchDirectory.h"
#include "web/Timers.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Long enough for the timers' thread to act on a slow machine under a sanitizer: what it has not
// done by then, it was not going to do.
constexpr auto QUIET = 300ms;
constexpr auto SOON = 10s;

class TFakeClock : public TTimers::TClock {
public:
    int64_t WallMs() const override { return Wall; }
    int64_t SteadyMs() const override { return Steady; }
    // The wall clock first, as the timers read the monotonic clock first: no read between the
    // two sees the wall clock behind.
    void Advance(int64_t Ms)
    {
        Wall += Ms;
        Steady += Ms;
    }
    std::atomic<int64_t> Wall{1800000000000};
    std::atomic<int64_t> Steady{5000000};
};

// The Off presses the timers make, answered from a script (Done once it is used up); Gate, when
// closed, holds each press until it is opened.
class TPresses {
public:
    TTimers::TOffPress Callback()
    {
        return [this](char Socket) {
            std::unique_lock Lock(Mutex);
            Made.push_back(Socket);
            Changed.notify_all();
            Changed.wait(Lock, [this] { return GateOpen; });
            if (Answers.empty()) {
                return EPressAnswer::Done;
            }
            const EPressAnswer Answer = Answers.front();
            Answers.pop_front();
            return Answer;
        };
    }
    size_t Count()
    {
        const std::lock_guard Lock(Mutex);
        return Made.size();
    }
    std::string Sockets()
    {
        const std::lock_guard Lock(Mutex);
        return std::string(Made.begin(), Made.end());
    }
    bool WaitFor(size_t Presses, std::chrono::milliseconds Timeout = SOON)
    {
        std::unique_lock Lock(Mutex);
        return Changed.wait_for(Lock, Timeout, [&] { return Made.size() >= Presses; });
    }
    void Answer(std::deque<EPressAnswer> Script)
    {
        const std::lock_guard Lock(Mutex);
        Answers = std::move(Script);
    }
    void Gate(bool Open)
    {
        const std::lock_guard Lock(Mutex);
        GateOpen = Open;
        Changed.notify_all();
    }

private:
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<char> Made;
    std::deque<EPressAnswer> Answers;
    bool GateOpen = true;
};

TBoardRecord RecordOf(char Socket, int32_t Action, EPressOutcome Result, int64_t WhenMs,
                      const std::string& Program = "plonder-switch")
{
    TBoardRecord Record;
    NotePress(Record, Socket, Action, Result, WhenMs, 4242, Program);
    return Record;
}

class TimersTest : public ::testing::Test {
protected:
    std::unique_ptr<TTimers> Make(std::function<void(TTimers::TOptions&)> Adjust = {})
    {
        TTimers::TOptions Options;
        Options.Clock = FakeClock;
        Options.CheckInterval = 10ms;
        Options.RetryFirst = 1000ms;
        Options.RetryMax = 4000ms;
        Options.Log = [this](int Priority, const std::string& Text) {
            const std::lock_guard Lock(LogMutex);
            Logged += "<" + std::to_string(Priority) + ">" + Text + "\n";
        };
        if (Adjust) {
            Adjust(Options);
        }
        return std::make_unique<TTimers>(Scratch.Path, Presses.Callback(), [this] { ++Changes; }, Options);
    }
    std::string Log()
    {
        const std::lock_guard Lock(LogMutex);
        return Logged;
    }
    // The file as a start after a crash would find it.
    TTimerTable Kept() { return TTimerStore(Scratch.Path).Load(); }
    void Keep(const TTimerTable& Table) { TTimerStore(Scratch.Path).Save(Table); }
    int64_t Now() const { return FakeClock->Wall; }

    const TScratchDirectory Scratch{"timers", TIMER_TEST_DIR};
    const std::shared_ptr<TFakeClock> FakeClock = std::make_shared<TFakeClock>();
    TPresses Presses;
    std::atomic<int> Changes{0};
    std::mutex LogMutex;
    std::string Logged;
};

TEST_F(TimersTest, SwitchesOffOnceAtItsEndAndNotBefore)
{
    auto Timers = Make();
    Timers->Start(TBoardRecord{});
    const int64_t Set = Now();
    Timers->SetOn('b', 3s);
    EXPECT_EQ(Timers->View()[1], (TTimers::TView{Set + 3000, false}));
    EXPECT_EQ(Kept()[1], (TTimerEntry{ETimerStage::Pending, Set + 3000, Set, 0}));
    EXPECT_GE(Changes.load(), 1);

    FakeClock->Advance(2999);
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses.Count(), 0u);
    FakeClock->Advance(1);
    ASSERT_TRUE(Presses.WaitFor(1));
    EXPECT_TRUE(WaitUntil([&] { return !Timers->View()[1].UntilMs; }, SOON));
    EXPECT_TRUE(WaitUntil([&] { return Kept() == TTimerTable{}; }, SOON));
    FakeClock->Advance(60000);
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses.Sockets(), "b");
    EXPECT_THAT(Log(), HasSubstr("socket B: switched off at the end of its timer"));
}

TEST_F(TimersTest, CancelAndANewTimerReplaceTheOld)
{
    auto Timers = Make();
    Timers->Start(TBoardRecord{});
    Timers->SetOn('a', 10s);
    Timers->SetOn('c', 10s);
    Timers->Cancel('a');
    FakeClock->Advance(5000);
    Timers->SetOn('c', 10s);
    FakeClock->Advance(5000);
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses.Count(), 0u);
    EXPECT_EQ(Timers->View()[0], TTimers::TView{});
    FakeClock->Advance(5000);
    ASSERT_TRUE(Presses.WaitFor(1));
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses.Sockets(), "c");
    EXPECT_THROW(Timers->SetOn('e', 10s), std::invalid_argument);
    EXPECT_THROW(Timers->SetOn('a', 0s), std::invalid_argument);
    EXPECT_THROW(Timers->SetOn('a', 86401s), std::invalid_argument);
}

// A timer set while the Off of the socket's last one is being pressed is the new one: that press's
// answer, done or not, neither ends it nor makes it overdue.
TEST_F(TimersTest, ANewTimerDuringTheOldOnesPressIsKept)
{
    for (const EPressAnswer Answer : {EPressAnswer::Done, EPressAnswer::Unreachable}) {
        SCOPED_TRACE(static_cast<int>(Answer));
        auto Timers = Make();
        Timers->Start(TBoardRecord{});
        const size_t Before = Presses.Count();
        Presses.Answer({Answer});
        Presses.Gate(false);
        Timers->SetOn('b', 1s);
        FakeClock->Advance(1000);
        ASSERT_TRUE(Presses.WaitFor(Before + 1));
        Timers->SetOn('b', 10s);
        Presses.Gate(true);
        FakeClock->Advance(9999);
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(Presses.Count(), Before + 1);
        EXPECT_EQ(Timers->View()[1], (TTimers::TView{Now() + 1, false}));
        EXPECT_EQ(Kept()[1].Stage, ETimerStage::Pending);
        FakeClock->Advance(1);
        EXPECT_TRUE(Presses.WaitFor(Before + 2));
        EXPECT_TRUE(WaitUntil([&] { return !Timers->View()[1].UntilMs; }, SOON));
    }
}

// A restart finds the timers in the file: one still to come fires at its end, one whose end
// passed while the service was stopped fires at once, once, shown as overdue and told.
TEST_F(TimersTest, KeptAcrossARestartAndAStopLongerThanTheTimer)
{
    {
        auto First = Make();
        First->Start(TBoardRecord{});
        First->SetOn('a', 60s);
        First->SetOn('d', 20s);
    }
    FakeClock->Advance(30000);
    Presses.Gate(false);
    auto Second = Make();
    Second->Start(TBoardRecord{});
    ASSERT_TRUE(Presses.WaitFor(1));
    EXPECT_EQ(Presses.Sockets(), "d");
    EXPECT_TRUE(Second->View()[3].Overdue);
    EXPECT_EQ(Second->View()[0], (TTimers::TView{Now() + 30000, false}));
    EXPECT_THAT(Log(), HasSubstr("socket D: its timer ended at"));
    EXPECT_THAT(Log(), HasSubstr("while the service was stopped"));
    EXPECT_EQ(Kept()[3].Stage, ETimerStage::Firing);
    Presses.Gate(true);
    EXPECT_TRUE(WaitUntil([&] { return !Second->View()[3].UntilMs; }, SOON));
    EXPECT_THAT(Log(), HasSubstr("socket D: switched off at the end of its timer"));
    Second.reset();

    // The Off of D is not made again by the next start; A's comes at its end.
    auto Third = Make();
    Third->Start(TBoardRecord{});
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses.Sockets(), "d");
    FakeClock->Advance(30000);
    ASSERT_TRUE(Presses.WaitFor(2));
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses.Sockets(), "da");
}

TEST_F(TimersTest, ABrokenFileIsToldIgnoredAndReplaced)
{
    std::ofstream(Scratch.Path + "/timers") << "plonder-timers 1\na pending 1800000600000";
    auto Timers = Make();
    Timers->Start(TBoardRecord{});
    EXPECT_THAT(Log(), HasSubstr("<3>Cannot use the timers' file " + Scratch.Path + "/timers"));
    EXPECT_EQ(Timers->View(), (std::array<TTimers::TView, 4>{}));
    EXPECT_THROW(Kept(), ETimerStoreException) << "kept for a look until the next change";
    Timers->SetOn('a', 5s);
    EXPECT_EQ(Kept()[0].Stage, ETimerStage::Pending);
}

// Two services keeping timers in one directory would write over each other's, and a start would
// then press the Offs of the other's timers: the second is refused until the first is gone.
TEST_F(TimersTest, OneDirectoryKeepsTheTimersOfOneServiceOnly)
{
    auto First = Make();
    First->Start(TBoardRecord{});
    First->SetOn('a', 60s);
    auto Second = Make();
    try {
        Second->Start(TBoardRecord{});
        ADD_FAILURE() << "a second service kept its timers in " << Scratch.Path;
    } catch (const ETimerStoreInUseException& Error) {
        EXPECT_THAT(Error.what(), HasSubstr("another program keeps its timers there"));
    }
    EXPECT_EQ(Second->View(), (std::array<TTimers::TView, 4>{}));
    Second.reset();
    First.reset();
    auto Third = Make();
    Third->Start(TBoardRecord{});
    EXPECT_TRUE(Third->View()[0].UntilMs.has_value());
}

// What the board's record says of a socket with a timer, read while it runs: the press, and the
// presses of the timer's Off that follow at its end.
TEST_F(TimersTest, AnOffInTheRecordEndsTheTimerAndAnOnDoesNotExtendIt)
{
    struct TCase {
        const char* Name;
        // From the time the timer was set.
        int32_t Action;
        EPressOutcome Result;
        int64_t AfterSetMs;
        bool Ends;
    };
    const TCase Cases[] = {
        {"an Off done elsewhere", 0, EPressOutcome::Done, 1000, true},
        {"an Off done in the same ms as the set", 0, EPressOutcome::Done, 0, true},
        {"a read of the record from before the set", 0, EPressOutcome::Done, -1, false},
        {"an Off that failed", 0, EPressOutcome::Failed, 1000, false},
        {"an Off cut short", 0, EPressOutcome::CutShort, 1000, false},
        {"an On done before the end", 1, EPressOutcome::Done, 1000, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto Timers = Make();
        Timers->Start(TBoardRecord{});
        const int64_t Set = Now();
        Timers->SetOn('c', 10s);
        Timers->RecordChanged(RecordOf('c', Case.Action, Case.Result, Set + Case.AfterSetMs));
        EXPECT_EQ(Timers->View()[2].UntilMs.has_value(), !Case.Ends);
        const size_t Before = Presses.Count();
        FakeClock->Advance(10000);
        if (Case.Ends) {
            std::this_thread::sleep_for(QUIET);
            EXPECT_EQ(Presses.Count(), Before);
            EXPECT_THAT(Log(), HasSubstr("socket C: its timer is over: an Off was done by plonder-switch"));
        } else {
            EXPECT_TRUE(Presses.WaitFor(Before + 1));
        }
        EXPECT_TRUE(WaitUntil([&] { return !Timers->View()[2].UntilMs; }, SOON));
    }
}

// An On done after the end, while the Off is being tried again, is someone who wants the socket
// on: the timer ends without pressing it off. Also when the On came during a press of the Off.
TEST_F(TimersTest, AnOnAfterTheEndEndsAnOverdueTimer)
{
    for (const bool DuringThePress : {false, true}) {
        SCOPED_TRACE(DuringThePress ? "during the press" : "between the tries");
        auto Timers = Make();
        Timers->Start(TBoardRecord{});
        const size_t Before = Presses.Count();
        Presses.Answer({EPressAnswer::Unreachable, EPressAnswer::Unreachable});
        Timers->SetOn('a', 1s);
        if (DuringThePress) {
            Presses.Gate(false);
        }
        FakeClock->Advance(1000);
        ASSERT_TRUE(Presses.WaitFor(Before + 1));
        const TBoardRecord Record = RecordOf('a', 1, EPressOutcome::Done, Now() + 1, "plonder");
        if (DuringThePress) {
            Timers->RecordChanged(Record);
            EXPECT_TRUE(Timers->View()[0].UntilMs.has_value());
            Presses.Gate(true);
        } else {
            EXPECT_TRUE(WaitUntil([&] { return Timers->View()[0].Overdue; }, SOON));
            Timers->RecordChanged(Record);
        }
        EXPECT_TRUE(WaitUntil([&] { return !Timers->View()[0].UntilMs; }, SOON));
        FakeClock->Advance(60000);
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(Presses.Count(), Before + 1);
        EXPECT_THAT(Log(), HasSubstr("socket A: its timer is over without its Off: an On was done after its end"));
        Presses.Answer({});
    }
}

// At a start, the record decides what a timer left by the stop still needs: above all, an Off
// that was done before a crash kept the file from hearing of it is not made again.
TEST_F(TimersTest, AtTheStartTheRecordDecidesWhetherTheOffWasMade)
{
    const int64_t End = Now() - 60000;
    const int64_t Set = End - 600000;
    const int64_t Fired = End + 5;
    struct TCase {
        const char* Name;
        TTimerEntry Entry;
        TBoardRecord Record;
        size_t Presses;
    };
    const TCase Cases[] = {
        {"firing, its Off done", {ETimerStage::Firing, End, Set, Fired},
         RecordOf('b', 0, EPressOutcome::Done, Fired + 300, "plonder-web"), 0},
        {"firing, its Off cut short", {ETimerStage::Firing, End, Set, Fired},
         RecordOf('b', 0, EPressOutcome::CutShort, Fired + 300, "plonder-web"), 1},
        {"firing, its Off failed", {ETimerStage::Firing, End, Set, Fired},
         RecordOf('b', 0, EPressOutcome::Failed, Fired + 300, "plonder-web"), 1},
        {"firing, nothing in the record (a reboot)", {ETimerStage::Firing, End, Set, Fired}, TBoardRecord{}, 1},
        {"firing, the record's press older", {ETimerStage::Firing, End, Set, Fired},
         RecordOf('b', 1, EPressOutcome::Done, Set - 10, "plonder-web"), 1},
        {"firing, an On after it", {ETimerStage::Firing, End, Set, Fired},
         RecordOf('b', 1, EPressOutcome::Done, Fired + 9000), 0},
        {"overdue, an Off pressed by the window meanwhile", {ETimerStage::Overdue, End, Set, Fired},
         RecordOf('b', 0, EPressOutcome::Done, Fired + 9000, "plonder"), 0},
        {"pending, ended while stopped", {ETimerStage::Pending, End, Set, 0}, TBoardRecord{}, 1},
        {"pending, an Off before its end", {ETimerStage::Pending, End, Set, 0},
         RecordOf('b', 0, EPressOutcome::Done, End - 10), 0},
        {"pending, an On before its end", {ETimerStage::Pending, End, Set, 0},
         RecordOf('b', 1, EPressOutcome::Done, End - 10), 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTimerTable Table;
        Table[1] = Case.Entry;
        Keep(Table);
        const size_t Before = Presses.Count();
        auto Timers = Make();
        Timers->Start(Case.Record);
        if (Case.Presses > 0) {
            EXPECT_TRUE(Presses.WaitFor(Before + Case.Presses));
        }
        EXPECT_TRUE(WaitUntil([&] { return !Timers->View()[1].UntilMs; }, SOON));
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(Presses.Count(), Before + Case.Presses);
        EXPECT_TRUE(WaitUntil([&] { return Kept() == TTimerTable{}; }, SOON));
    }
}

TEST_F(TimersTest, AnOffNotDoneIsTriedAgainWithABackOffUntilItIsDoneOnce)
{
    for (const EPressAnswer Answer :
         {EPressAnswer::Busy, EPressAnswer::Unreachable, EPressAnswer::LineNotReady, EPressAnswer::CutShort}) {
        SCOPED_TRACE(static_cast<int>(Answer));
        auto Timers = Make();
        Timers->Start(TBoardRecord{});
        const size_t Before = Presses.Count();
        Presses.Answer({Answer, Answer, Answer, Answer});
        Timers->SetOn('d', 1s);
        FakeClock->Advance(1000);
        ASSERT_TRUE(Presses.WaitFor(Before + 1));
        EXPECT_TRUE(WaitUntil([&] { return Kept()[3].Stage == ETimerStage::Overdue; }, SOON));
        EXPECT_TRUE(Timers->View()[3].Overdue);
        // 1, 2, 4, then at most 4 s (RetryMax) after each try.
        for (const int64_t Wait : {1000, 2000, 4000, 4000}) {
            // The next try is timed from the answer, which the file has once it says overdue.
            ASSERT_TRUE(WaitUntil([&] { return Kept()[3].Stage == ETimerStage::Overdue; }, SOON));
            const size_t Made = Presses.Count();
            FakeClock->Advance(Wait - 1);
            std::this_thread::sleep_for(QUIET);
            EXPECT_EQ(Presses.Count(), Made) << "before " << Wait << " ms";
            FakeClock->Advance(1);
            ASSERT_TRUE(Presses.WaitFor(Made + 1)) << "after " << Wait << " ms";
        }
        EXPECT_TRUE(WaitUntil([&] { return !Timers->View()[3].UntilMs; }, SOON));
        FakeClock->Advance(120000);
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(Presses.Count(), Before + 5);
        EXPECT_TRUE(WaitUntil([&] { return Kept() == TTimerTable{}; }, SOON));
        EXPECT_THAT(Log(), HasSubstr("late, after 5 tries"));
    }
    // One line for the first Off not done of each kind, not one for each try.
    const std::string Text = Log();
    size_t Lines = 0;
    for (size_t At = Text.find("was not done"); At != std::string::npos; At = Text.find("was not done", At + 1)) {
        ++Lines;
    }
    EXPECT_EQ(Lines, 4u);
}

TEST_F(TimersTest, TheBoardBackTriesAnOverdueOffAtOnce)
{
    auto Timers = Make();
    Timers->Start(TBoardRecord{});
    Presses.Answer({EPressAnswer::Unreachable});
    Timers->SetOn('a', 1s);
    FakeClock->Advance(1000);
    ASSERT_TRUE(Presses.WaitFor(1));
    EXPECT_TRUE(WaitUntil([&] { return Timers->View()[0].Overdue; }, SOON));
    Timers->RetryNow();
    ASSERT_TRUE(Presses.WaitFor(2));
    EXPECT_TRUE(WaitUntil([&] { return !Timers->View()[0].UntilMs; }, SOON));
}

// A wall clock set forward (or a machine that slept) makes a timer due at once; one set back
// keeps the duration, and the end shown moves with it.
TEST_F(TimersTest, AWallClockSetForwardOrBack)
{
    auto Timers = Make();
    Timers->Start(TBoardRecord{});
    Timers->SetOn('a', 600s);
    FakeClock->Wall += 3600000;
    ASSERT_TRUE(Presses.WaitFor(1));

    const int64_t Set = Now();
    Timers->SetOn('b', 600s);
    FakeClock->Wall -= 3600000;
    EXPECT_TRUE(WaitUntil([&] { return Timers->View()[1].UntilMs == Set - 3600000 + 600000; }, SOON));
    EXPECT_THAT(Log(), HasSubstr("socket B: the clock was set back"));
    EXPECT_TRUE(WaitUntil([&] { return Kept()[1].EndMs == Set - 3600000 + 600000; }, SOON));
    FakeClock->Advance(599999);
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses.Count(), 1u);
    FakeClock->Advance(1);
    ASSERT_TRUE(Presses.WaitFor(2));
    EXPECT_EQ(Presses.Sockets(), "ab");
}

// A clock set back while the service was stopped: a timer waits no longer than its duration.
TEST_F(TimersTest, AWallClockSetBackWhileStopped)
{
    TTimerTable Table;
    Table[2] = {ETimerStage::Pending, Now() + 3600000 + 600000, Now() + 3600000, 0};
    Keep(Table);
    auto Timers = Make();
    Timers->Start(TBoardRecord{});
    EXPECT_TRUE(WaitUntil([&] { return Timers->View()[2].UntilMs == Now() + 600000; }, SOON));
    FakeClock->Advance(599999);
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses.Count(), 0u);
    FakeClock->Advance(1);
    ASSERT_TRUE(Presses.WaitFor(1));
}

// Stop waits for the press under way and keeps its outcome, and starts no other: the file then
// holds the one Off as done and the other timer as pending, for the next start.
TEST_F(TimersTest, StopAwaitsThePressUnderWayAndStartsNoOther)
{
    auto Timers = Make();
    Timers->Start(TBoardRecord{});
    Timers->SetOn('a', 1s);
    Timers->SetOn('b', 1s);
    Presses.Gate(false);
    FakeClock->Advance(1000);
    ASSERT_TRUE(Presses.WaitFor(1));
    std::thread Opener([this] {
        std::this_thread::sleep_for(500ms);
        Presses.Gate(true);
    });
    const auto Begun = Clock::now();
    Timers->Stop();
    const auto Took = Clock::now() - Begun;
    Opener.join();
    EXPECT_GE(Took, 400ms);
    EXPECT_LT(Took, SOON);
    EXPECT_EQ(Presses.Sockets(), "a");
    const TTimerTable Table = Kept();
    EXPECT_EQ(Table[0].Stage, ETimerStage::None);
    EXPECT_EQ(Table[1].Stage, ETimerStage::Pending);
    Timers->Stop();
}

// On the system's clocks, as the service runs: 3 s is 3 s, on a loaded machine too.
TEST(TimersOnTheSystemClock, SwitchesOffAfterThreeSeconds)
{
    const TScratchDirectory Scratch("timers", TIMER_TEST_DIR);
    TPresses Presses;
    std::atomic<int64_t> PressedAfterMs{0};
    const auto Begun = Clock::now();
    TTimers::TOptions Options;
    Options.Log = [](int, const std::string&) {};
    TTimers Timers(
        Scratch.Path,
        [&](char) {
            PressedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Begun).count();
            return EPressAnswer::Done;
        },
        {}, Options);
    Timers.Start(TBoardRecord{});
    Timers.SetOn('a', 3s);
    EXPECT_TRUE(WaitUntil([&] { return PressedAfterMs != 0; }, 3s + SOON));
    EXPECT_GE(PressedAfterMs, 2999);
    EXPECT_LT(PressedAfterMs, 3000 + 2000);
}

// The worst moments of a crash, in a child killed there: its Off done and recorded by the press
// code, but the file not yet told; the file marked firing, the press not begun. The next start
// makes the Off in the second case only.
TEST(TimerCrash, AnOffDoneBeforeACrashIsNotMadeAgain)
{
    struct TCase {
        const char* Name;
        bool Recorded;
        size_t Presses;
    };
    const TCase Cases[] = {{"killed once the Off was done", true, 0}, {"killed before the press", false, 1}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TScratchDirectory Scratch("timer-crash", TIMER_TEST_DIR);
        const std::string State = Scratch.Path + "/state";
        const std::string Record = Scratch.Path + "/plonder-127.0.0.1-4223-b6E.record";
        const std::string Child = forked::InChild([&]() -> std::string {
            TTimers::TOptions Options;
            Options.Log = [](int, const std::string&) {};
            TTimers Timers(
                State,
                [&](char Socket) {
                    if (Case.Recorded) {
                        UpdateBoardRecord(Record, Socket, 0, EPressOutcome::Done);
                    }
                    _exit(0);
                    return EPressAnswer::Done;
                },
                {}, Options);
            Timers.Start(TBoardRecord{});
            Timers.SetOn('c', 1s);
            std::this_thread::sleep_for(SOON);
            return "not pressed";
        });
        ASSERT_EQ(Child, "");
        ASSERT_EQ(TTimerStore(State).Load()[2].Stage, ETimerStage::Firing);
        TBoardRecord Now;
        if (Case.Recorded) {
            std::ifstream File(Record);
            Now = ParseBoardRecord(std::string(std::istreambuf_iterator<char>(File), {}));
        }

        TPresses Presses;
        std::mutex LogMutex;
        std::string Logged;
        TTimers::TOptions Options;
        Options.Log = [&](int, const std::string& Text) {
            const std::lock_guard Lock(LogMutex);
            Logged += Text + "\n";
        };
        TTimers Timers(State, Presses.Callback(), {}, Options);
        Timers.Start(Now);
        if (Case.Presses > 0) {
            EXPECT_TRUE(Presses.WaitFor(Case.Presses));
        }
        EXPECT_TRUE(WaitUntil([&] { return !Timers.View()[2].UntilMs; }, SOON));
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(Presses.Count(), Case.Presses);
        EXPECT_EQ(TTimerStore(State).Load(), TTimerTable{});
        const std::lock_guard Lock(LogMutex);
        EXPECT_THAT(Logged, HasSubstr("was being pressed when the service stopped"));
    }
}

} // namespace
