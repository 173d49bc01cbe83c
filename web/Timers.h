#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "press/BoardRecord.h"
#include "web/PressAnswer.h"
#include "web/TimerStore.h"

// "On for a while": a socket switched on for a duration gets an Off when the time is up.
//
// The timers are kept in the service's state directory (web/TimerStore.h), so that a restart or a
// reboot finds them; one whose end passed meanwhile is switched off at once, once, and says so.
//
// When an Off is due: at the end as the wall clock gives it (the end must mean the same after a
// reboot, and it is what the page shows), or once the duration has passed on the monotonic clock
// since it was set in this run, whichever comes first. A wall clock set forward (or a machine
// that slept) makes a timer due at once; one set back does not make it later: its end moves to
// the time the monotonic clock gives. The waits are on the monotonic clock and last at most
// CheckInterval while a timer is pending, so that a wall clock set forward is seen within it.
//
// What the board's record (press/BoardRecord.h, every program's presses) says of a socket with a
// timer:
// - its last press is an Off that was done at or after the timer was set: the timer is over, with
//   no press (an Off from the window, a script, the bridge, the page, or the timer's own Off that
//   a crash kept the store from hearing of);
// - its last press is an On that was done at or after the timer's end: someone wants it on now;
//   the timer is over, with no press. An On made before the end neither ends nor extends it: the
//   socket was on already, and whoever set the timer still wants it off at the end (the page
//   offers a cancel for that).
//
// An Off that is not done is tried again after 1, 2, 4 ... RetryMax s, shown as overdue until it
// is done: Busy, Unreachable and LineNotReady pressed nothing, and CutShort may have left the
// socket either way (the record says unknown); a further Off can only leave it off, and its look
// releases a line the cut-short press left held. No Off of a timer is made again once one was
// done: before each press the store marks the timer as firing, and at a start the record decides
// as above, since the press code writes it under the press lock before the press returns.
//
// Threads: the waits and the Off presses run on the timers' own thread; every other call may come
// from any thread.
class TTimers {
public:
    // The clocks: WallMs in ms since the epoch, SteadyMs from any start, never set back.
    class TClock {
    public:
        virtual ~TClock() = default;
        virtual int64_t WallMs() const = 0;
        virtual int64_t SteadyMs() const = 0;
    };

    struct TOptions {
        // The system's clocks when null.
        std::shared_ptr<const TClock> Clock;
        std::chrono::milliseconds CheckInterval{1000};
        std::chrono::milliseconds RetryFirst{1000};
        std::chrono::milliseconds RetryMax{60000};
        // One line per event, with its syslog priority (3 error, 4 warning, 5 notice, 6 info);
        // standard error with "<N>" prefixes when null. Any thread, with the timers' lock held:
        // it must not call the timers.
        std::function<void(int Priority, const std::string& Text)> Log;
    };

    // How a timer's Off is pressed: blocking, on the timers' own thread, through the press code
    // (the press lock, the look, the press and the record); the answer as the API's. Bounded by
    // the press code's time-outs. An exception counts as CutShort.
    using TOffPress = std::function<EPressAnswer(char Socket)>;

    // Changed is called after each change of View(), with no lock of the timers held (it may
    // call View()): on the timers' thread, never once Stop returned, and on the caller's thread
    // from SetOn, Cancel and RecordChanged.
    TTimers(std::string StateDirectory, TOffPress Press, std::function<void()> Changed);
    TTimers(std::string StateDirectory, TOffPress Press, std::function<void()> Changed, TOptions Options);
    ~TTimers();
    TTimers(const TTimers&) = delete;
    TTimers& operator=(const TTimers&) = delete;

    // Takes the directory's lock (TTimerStore::Lock), loads the file and applies Now, the board's
    // record, to it (see above); starts the thread, which fires an overdue Off at once. A file
    // that cannot be used is told and ignored (it is replaced at the next change), and so is a
    // lock that cannot be made. Raises ETimerStoreInUseException, and starts nothing, when
    // another process keeps its timers in the directory. Once.
    void Start(const TBoardRecord& Now);
    // Ends the thread and joins it. No press starts after it was called; a press under way is
    // awaited (the press code's own bound: the press lock's wait and the requests' time-outs) and
    // its outcome is kept. Twice is harmless.
    void Stop();

    // After an On press of Socket ('a' to 'd') was done: an Off is due For (1 s to 24 h) from
    // now. Replaces the socket's timer. Raises std::invalid_argument for another socket or
    // duration.
    void SetOn(char Socket, std::chrono::seconds For);
    // Ends the socket's timer without a press; nothing when it has none.
    void Cancel(char Socket);
    // A new reading of the board's record (see above).
    void RecordChanged(const TBoardRecord& Record);
    // The board can be pressed again: an overdue Off is tried at once, not at its next back-off.
    void RetryNow();

    struct TView {
        std::optional<int64_t> UntilMs;
        // The Off is due and was not done yet: it was missed while the service was stopped, or
        // a press of it was not done. It is tried until it is.
        bool Overdue = false;

        bool operator==(const TView&) const = default;
    };
    std::array<TView, 4> View() const;

private:
    struct TTimer {
        TTimerEntry Entry;
        // Monotonic end in this run, and when the Off is next tried; an identity of this timer
        // so that a press's outcome never lands on a timer set meanwhile.
        int64_t SteadyEndMs = 0;
        int64_t NextTryMs = 0;
        std::chrono::milliseconds Backoff{0};
        bool Overdue = false;
        uint64_t Id = 0;
        // Tries of the Off not done, and the last one's answer: a log line for the first and
        // for each change of answer, not one a minute through a long outage.
        int Tries = 0;
        std::optional<EPressAnswer> LastAnswer;
    };

    void Run();
    // Under Mutex: ends the timers that Record ends (see above), each told, but the one whose Off
    // is being pressed, whose answer decides; returns whether it ended any.
    bool ApplyRecord(const TBoardRecord& Record, const char* When);
    void Persist();
    void Log(int Priority, const std::string& Text) const;
    void Notify();
    TTimerTable Table() const;

    TTimerStore Store;
    const TOffPress Press;
    const std::function<void()> Changed;
    const TOptions Options;
    std::shared_ptr<const TClock> Clock;

    // Lock order: SaveMutex, then Mutex. SaveMutex keeps the file's writes in the order of the
    // changes they carry, without holding Mutex (and so View) through a sync.
    std::mutex SaveMutex;
    mutable std::mutex Mutex;
    std::condition_variable Wake;
    std::array<TTimer, 4> Timers;
    uint64_t NextId = 1;
    bool Started = false;
    bool Stopping = false;
    // The socket whose Off is being pressed, and the last record seen, applied again to it once
    // its press was not done (an On made meanwhile).
    std::optional<size_t> InFlight;
    TBoardRecord LastRecord;
    std::thread Thread;
};
