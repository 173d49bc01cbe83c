/*
 * Runs up to four countdowns, one per socket, and presses the Off of each when its time is up.
 * Calls that set or end a timer change Timers under Mutex, then save through Persist and wake the
 * thread through Notify. That thread, in Run, takes one due timer at a time, saves it as firing,
 * presses without holding Mutex, and settles the outcome if the slot still holds the same timer.
 * ApplyRecord drops timers that the board's record shows to be over. Start launches the thread
 * last, and Stop joins it.
 */
#include "web/Timers.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace {

// A wall clock set back by more than this (against the monotonic clock) moves a timer's end.
constexpr int64_t CLOCK_STEP_MS = 2000;
constexpr int64_t MAX_FOR_S = 86400;

class TSystemClock : public TTimers::TClock {
public:
    int64_t WallMs() const override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    int64_t SteadyMs() const override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

std::string SocketName(size_t Index)
{
    return std::string("socket ") + static_cast<char>('A' + Index);
}

// "14:30:05" in the machine's local time, as the page shows an end.
std::string ClockText(int64_t Ms)
{
    const time_t Seconds = static_cast<time_t>(Ms / 1000);
    struct tm Local {};
    char Text[32] = "?";
    if (localtime_r(&Seconds, &Local) != nullptr) {
        strftime(Text, sizeof Text, "%H:%M:%S", &Local);
    }
    return Text;
}

// Rounds to the nearest tenth and leaves out a zero tenth: 1500 ms gives 15 tenths and "1.5 s",
// 2000 ms gives 20 and "2 s".
std::string SecondsText(std::chrono::milliseconds Wait)
{
    const int64_t Tenths = (Wait.count() + 50) / 100;
    return Tenths % 10 == 0 ? std::to_string(Tenths / 10) + " s"
                            : std::to_string(Tenths / 10) + "." + std::to_string(Tenths % 10) + " s";
}

const char* AnswerText(EPressAnswer Answer)
{
    switch (Answer) {
    case EPressAnswer::Done:
        return "done";
    case EPressAnswer::Busy:
        return "another program is pressing";
    case EPressAnswer::Unreachable:
        return "the daemon or board cannot be reached";
    case EPressAnswer::LineNotReady:
        return "a line of the board is not ready";
    case EPressAnswer::CutShort:
        break;
    }
    return "the press was cut short, the socket's state is unknown";
}

void DefaultLog(int Priority, const std::string& Text)
{
    const std::string Line = "<" + std::to_string(Priority) + ">" + Text + "\n";
    (void)!write(STDERR_FILENO, Line.data(), Line.size());
}

} // namespace

TTimers::TTimers(std::string StateDirectory, TOffPress Press_, std::function<void()> Changed_)
    : TTimers(std::move(StateDirectory), std::move(Press_), std::move(Changed_), TOptions{})
{
}

// Clock is initialised from the Options member, as Options_ has been moved from by then; Options
// must stay declared before Clock.
TTimers::TTimers(std::string StateDirectory, TOffPress Press_, std::function<void()> Changed_, TOptions Options_)
    : Store(std::move(StateDirectory)), Press(std::move(Press_)), Changed(std::move(Changed_)),
      Options(std::move(Options_)),
      Clock(Options.Clock ? Options.Clock : std::make_shared<const TSystemClock>())
{
}

TTimers::~TTimers()
{
    Stop();
}

void TTimers::Start(const TBoardRecord& Now)
{
    {
        const std::lock_guard Lock(Mutex);
        if (Started) {
            return;
        }
    }
    try {
        Store.Lock();
    } catch (const ETimerStoreInUseException&) {
        // The derived type has to be caught first. It leaves Started false and no thread, while
        // other lock problems are only logged and the start goes on without the lock.
        throw;
    } catch (const ETimerStoreException& Problem) {
        Log(3, Problem.what());
    }
    // Made by one call that returns in both cases: g++ 12 at -O1 and above drops the default
    // initialisation of a table that a throwing assignment was to overwrite.
    const TTimerTable Loaded = [this] {
        try {
            return Store.Load();
        } catch (const ETimerStoreException& Problem) {
            Log(3, std::string(Problem.what()) + "; it is ignored, and replaced at the next change");
        }
        return TTimerTable{};
    }();
    bool Ended = false;
    {
        const std::lock_guard Lock(Mutex);
        // Tested again, as Mutex was free during the disk work and another Start may have got here
        // first.
        if (Started) {
            return;
        }
        Started = true;
        const int64_t Wall = Clock->WallMs();
        const int64_t Steady = Clock->SteadyMs();
        for (size_t Index = 0; Index < Timers.size(); ++Index) {
            const TTimerEntry& Entry = Loaded[Index];
            if (Entry.Stage == ETimerStage::None) {
                continue;
            }
            TTimer& Timer = Timers[Index];
            Timer = TTimer{};
            Timer.Entry = Entry;
            Timer.Id = NextId++;
            // Never longer than its whole duration from now: a wall clock set back while the
            // service was stopped does not make it later.
            Timer.SteadyEndMs =
                Steady + std::clamp<int64_t>(Entry.EndMs - Wall, 0, std::max<int64_t>(Entry.EndMs - Entry.SetMs, 0));
            // A stage past Pending means that an Off was already begun, so the timer is overdue
            // whatever the clock says. Its NextTryMs stays 0, which Run finds due straight away.
            Timer.Overdue = Entry.Stage != ETimerStage::Pending || Wall >= Entry.EndMs;
            const std::string Name = SocketName(Index);
            if (Entry.Stage == ETimerStage::Firing) {
                Log(4, Name + ": the Off of its timer (ended " + ClockText(Entry.EndMs) +
                           ") was being pressed when the service stopped");
            } else if (Entry.Stage == ETimerStage::Overdue) {
                Log(4, Name + ": the Off of its timer (ended " + ClockText(Entry.EndMs) +
                           ") was not done before the service stopped");
            } else if (Timer.Overdue) {
                Log(5, Name + ": its timer ended at " + ClockText(Entry.EndMs) + " while the service was stopped");
            } else {
                Log(6, Name + ": on until " + ClockText(Entry.EndMs) + ", as before the start");
            }
        }
        // Done before the thread exists, so that a Firing timer whose Off is already in the record
        // is dropped instead of pressed again.
        Ended = ApplyRecord(Now, "before the start");
        for (size_t Index = 0; Index < Timers.size(); ++Index) {
            if (Timers[Index].Entry.Stage != ETimerStage::None && Timers[Index].Overdue) {
                Log(5, SocketName(Index) + ": switching it off now, once");
            }
        }
    }
    if (Ended) {
        Persist();
    }
    Thread = std::thread([this] { Run(); });
}

void TTimers::Stop()
{
    {
        const std::lock_guard Lock(Mutex);
        // Set under Mutex, so that it cannot fall between Run's test of Stopping and its wait,
        // where the wake would be lost.
        Stopping = true;
    }
    Wake.notify_all();
    // Changed also runs on the timers' thread; a Stop called from there must not wait for itself.
    if (Thread.joinable() && Thread.get_id() != std::this_thread::get_id()) {
        Thread.join();
    }
}

void TTimers::SetOn(char Socket, std::chrono::seconds For)
{
    if (Socket < 'a' || Socket > 'd') {
        throw std::invalid_argument(std::string("no socket '") + Socket + "'");
    }
    if (For.count() < 1 || For.count() > MAX_FOR_S) {
        throw std::invalid_argument("a timer lasts 1 s to 24 h, not " + std::to_string(For.count()) + " s");
    }
    const size_t Index = RecordIndex(Socket);
    {
        const std::lock_guard Lock(Mutex);
        const int64_t Wall = Clock->WallMs();
        TTimer& Timer = Timers[Index];
        // Clears the back-off, the tries and the overdue mark of an earlier timer. If that one's
        // Off is being pressed, the new Id below tells Run to leave this timer alone.
        Timer = TTimer{};
        Timer.Entry.Stage = ETimerStage::Pending;
        Timer.Entry.SetMs = Wall;
        // Both ends run from about the same moment: 600 s set at wall 1000000 and steady 50000 end
        // at wall 1600000 and steady 650000.
        Timer.Entry.EndMs = Wall + For.count() * 1000;
        Timer.SteadyEndMs = Clock->SteadyMs() + For.count() * 1000;
        Timer.Id = NextId++;
        Log(6, SocketName(Index) + ": on until " + ClockText(Timer.Entry.EndMs));
    }
    // Both calls need Mutex free: Persist takes it, and Changed may call View. Notify also wakes
    // Run, which may be waiting without a limit or for a later end.
    Persist();
    Notify();
}

void TTimers::Cancel(char Socket)
{
    if (Socket < 'a' || Socket > 'd') {
        return;
    }
    const size_t Index = RecordIndex(Socket);
    {
        const std::lock_guard Lock(Mutex);
        if (Timers[Index].Entry.Stage == ETimerStage::None) {
            return;
        }
        // A press already under way is not stopped; Run then finds the slot empty and leaves it
        // so.
        Timers[Index] = TTimer{};
        Log(6, SocketName(Index) + ": its timer was cancelled");
    }
    Persist();
    Notify();
}

void TTimers::RecordChanged(const TBoardRecord& Record)
{
    bool Ended = false;
    {
        const std::lock_guard Lock(Mutex);
        Ended = ApplyRecord(Record, "");
    }
    if (Ended) {
        Persist();
        Notify();
    }
}

void TTimers::RetryNow()
{
    bool Any = false;
    {
        const std::lock_guard Lock(Mutex);
        for (TTimer& Timer : Timers) {
            // A timer being pressed is in stage Firing and is left alone. Backoff is kept, so a
            // further failure goes on doubling. NextTryMs is not in the file, so nothing is saved.
            if (Timer.Entry.Stage == ETimerStage::Overdue) {
                Timer.NextTryMs = 0;
                Any = true;
            }
        }
    }
    if (Any) {
        Wake.notify_all();
    }
}

std::array<TTimers::TView, 4> TTimers::View() const
{
    const std::lock_guard Lock(Mutex);
    std::array<TView, 4> Result;
    for (size_t Index = 0; Index < Timers.size(); ++Index) {
        if (Timers[Index].Entry.Stage != ETimerStage::None) {
            Result[Index].UntilMs = Timers[Index].Entry.EndMs;
            Result[Index].Overdue = Timers[Index].Overdue;
        }
    }
    return Result;
}

bool TTimers::ApplyRecord(const TBoardRecord& Record, const char* When)
{
    // Kept even when it ends nothing: the timer in flight is skipped below, and Run applies this
    // record again if that press is not done.
    LastRecord = Record;
    bool Ended = false;
    for (size_t Index = 0; Index < Timers.size(); ++Index) {
        TTimer& Timer = Timers[Index];
        const TSocketRecord& Socket = Record.Sockets[Index];
        if (Timer.Entry.Stage == ETimerStage::None || Socket.Result != EPressOutcome::Done || InFlight == Index) {
            continue;
        }
        const std::string By = Socket.Program + " at " + ClockText(Socket.WhenMs) + (*When ? std::string(" ") + When : "");
        const std::string Name = SocketName(Index);
        // With a timer set at 1000000 and ending at 1600000, an Off at 1200000 or an On at 1700000
        // ends it; an Off at 900000 or an On at 1200000 leaves it.
        if (Socket.Action == 0 && Socket.WhenMs >= Timer.Entry.SetMs) {
            if (Timer.Entry.Stage == ETimerStage::Firing && Socket.WhenMs >= Timer.Entry.FiringMs) {
                Log(6, Name + ": switched off at the end of its timer (the record has its Off, done by " + By + ")");
            } else {
                Log(6, Name + ": its timer is over: an Off was done by " + By);
            }
        } else if (Socket.Action != 0 && Socket.WhenMs >= Timer.Entry.EndMs) {
            Log(5, Name + ": its timer is over without its Off: an On was done after its end, by " + By);
        } else {
            continue;
        }
        Timer = TTimer{};
        Ended = true;
    }
    return Ended;
}

void TTimers::Run()
{
    std::unique_lock Lock(Mutex);
    while (!Stopping) {
        // The monotonic clock first: a wall clock read after it can only seem ahead of it, which
        // never makes a timer later, where one seeming behind would move its end.
        const int64_t Steady = Clock->SteadyMs();
        const int64_t Wall = Clock->WallMs();
        bool Moved = false;
        // The lowest due index is taken; others that are due get their turn on later passes.
        std::optional<size_t> Due;
        int64_t WaitMs = std::numeric_limits<int64_t>::max();
        for (size_t Index = 0; Index < Timers.size(); ++Index) {
            TTimer& Timer = Timers[Index];
            if (Timer.Entry.Stage == ETimerStage::Pending) {
                const int64_t SteadyLeft = Timer.SteadyEndMs - Steady;
                // The wall clock shows more time left than the monotonic one, beyond the
                // tolerance. With 600000 ms left on the monotonic clock and the wall clock set
                // back from 1000000 to 900000, an end of 1600000 shows 700000 left, more than
                // 602000, and moves to 1500000.
                if (Timer.Entry.EndMs - Wall > SteadyLeft + CLOCK_STEP_MS) {
                    Timer.Entry.EndMs = Wall + std::max<int64_t>(SteadyLeft, 0);
                    Log(5, SocketName(Index) + ": the clock was set back; its timer now ends at " +
                               ClockText(Timer.Entry.EndMs));
                    Moved = true;
                }
                const int64_t Left = std::min(Timer.Entry.EndMs - Wall, SteadyLeft);
                if (Left <= 0 && !Due) {
                    Due = Index;
                }
                WaitMs = std::min<int64_t>(WaitMs, std::min<int64_t>(Left, Options.CheckInterval.count()));
            } else if (Timer.Entry.Stage != ETimerStage::None) {
                // Firing here is an Off from before the start, whose record said nothing of it.
                const int64_t Left = Timer.NextTryMs - Steady;
                if (Left <= 0 && !Due) {
                    Due = Index;
                }
                WaitMs = std::min<int64_t>(WaitMs, std::min<int64_t>(Left, Options.CheckInterval.count()));
            }
        }
        if (Moved) {
            Lock.unlock();
            Persist();
            Notify();
            Lock.lock();
            continue;
        }
        if (!Due) {
            if (WaitMs == std::numeric_limits<int64_t>::max()) {
                Wake.wait(Lock);
            } else {
                Wake.wait_for(Lock, std::chrono::milliseconds(std::max<int64_t>(WaitMs, 1)));
            }
            continue;
        }
        const size_t Index = *Due;
        TTimer& Timer = Timers[Index];
        const uint64_t Id = Timer.Id;
        Timer.Entry.Stage = ETimerStage::Firing;
        // The wall time from the top of this pass, so before the press: after a crash, ApplyRecord
        // takes an Off no earlier than this as the timer's own.
        Timer.Entry.FiringMs = Wall;
        // From here to the reset below ApplyRecord skips this socket. Mutex is let go for the
        // press, which may block, so View, SetOn and Cancel can go on meanwhile.
        InFlight = Index;
        Lock.unlock();
        // The mark is on the disk before the press can reach the board.
        Persist();
        Notify();
        // An exception leaves this value in place, and the Off is tried again like one that was
        // cut short.
        EPressAnswer Answer = EPressAnswer::CutShort;
        try {
            Answer = Press(static_cast<char>('a' + Index));
        } catch (const std::exception& Error) {
            Log(3, SocketName(Index) + ": the press of its timer's Off failed: " + Error.what());
        } catch (...) {
            Log(3, SocketName(Index) + ": the press of its timer's Off failed");
        }
        Lock.lock();
        InFlight.reset();
        TTimer& After = Timers[Index];
        const std::string Name = SocketName(Index);
        // A timer set anew has another Id, a cancelled one has Id 0. The outcome then belongs to a
        // timer that is gone and changes nothing in the slot.
        if (After.Id != Id || After.Entry.Stage == ETimerStage::None) {
            if (Answer == EPressAnswer::Done) {
                Log(6, Name + ": switched off; its timer had been cancelled or replaced meanwhile");
            }
        } else if (Answer == EPressAnswer::Done) {
            // Tries counts the failed presses before this one, hence the 1 added: two failures and
            // this success make 3 tries.
            Log(After.Overdue ? 5 : 6,
                Name + ": switched off at the end of its timer" +
                    (After.Overdue ? " (" + ClockText(After.Entry.EndMs) + "), late" : std::string()) +
                    (After.Tries > 0 ? ", after " + std::to_string(After.Tries + 1) + " tries" : std::string()));
            After = TTimer{};
        } else {
            After.Entry.Stage = ETimerStage::Overdue;
            After.Overdue = true;
            // With the defaults the waits are 1, 2, 4, 8, 16 and 32 s, then 60 s, as 64 is cut to
            // RetryMax.
            After.Backoff = After.Backoff.count() == 0 ? Options.RetryFirst
                                                       : std::min(After.Backoff * 2, Options.RetryMax);
            // The clock is read afresh, as the press may have blocked; counted from the top of the
            // pass, the back-off could already be over.
            After.NextTryMs = Clock->SteadyMs() + After.Backoff.count();
            ++After.Tries;
            if (After.LastAnswer != Answer) {
                Log(4, Name + ": the Off of its timer was not done (" + AnswerText(Answer) + "); tried again after " +
                           SecondsText(After.Backoff) + ", then at most every " + SecondsText(Options.RetryMax) +
                           ", until it is");
            }
            After.LastAnswer = Answer;
            // An On done after the end while the Off was being pressed ends the timer.
            ApplyRecord(LastRecord, "");
        }
        Lock.unlock();
        Persist();
        Notify();
        Lock.lock();
    }
}

// Callers hold Mutex. Only Entry goes to the file; the monotonic end belongs to this run and is
// worked out again by Start.
TTimerTable TTimers::Table() const
{
    TTimerTable Result;
    for (size_t Index = 0; Index < Timers.size(); ++Index) {
        Result[Index] = Timers[Index].Entry;
    }
    return Result;
}

void TTimers::Persist()
{
    // Held from the snapshot to the end of the save; otherwise a thread with an older snapshot
    // could write last and bring back a cancelled timer.
    const std::lock_guard SaveLock(SaveMutex);
    TTimerTable Snapshot;
    {
        const std::lock_guard Lock(Mutex);
        Snapshot = Table();
    }
    try {
        Store.Save(Snapshot);
    } catch (const ETimerStoreException& Problem) {
        // A failed save does not stop the timers: they go on in memory, and the next Persist
        // writes the whole table again.
        Log(3, Problem.what());
    }
}

void TTimers::Log(int Priority, const std::string& Text) const
{
    if (Options.Log) {
        Options.Log(Priority, Text);
    } else {
        DefaultLog(Priority, Text);
    }
}

void TTimers::Notify()
{
    Wake.notify_all();
    if (Changed) {
        Changed();
    }
}
