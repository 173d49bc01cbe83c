#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "press/BoardPress.h"
#include "web/PressAnswer.h"
#include "web/WebState.h"

// How long a press may wait in the queue before it starts; an older one is dropped (answered
// Unreachable), so that no socket switches long after it was asked to.
inline constexpr std::chrono::seconds PRESS_AGE_LIMIT{5};

// The service's connection to the device daemon and its presses, on one thread of its own:
// connects (the library reconnects by itself after a loss), checks the board's identity and
// looks at its six lines before it counts as reachable, as the bridge does; asks the board who it
// is after 30 s without a press; and makes the queued presses one at a time, in arrival order,
// each through TBoardPress::Press (the press lock, the look, the press, the record). A press is
// only queued while the board is reachable, and the queue is dropped when it is lost.
class TBoardService {
public:
    // Called once per press, on the press thread (or in Submit when it is refused at once).
    using TDone = std::function<void(EPressAnswer Answer)>;

    // Changed: the board's view or the presses in progress changed; any thread, no lock held.
    TBoardService(const TBoardAddress& Address, uint32_t TimeoutMs, std::function<void()> Changed);
    ~TBoardService();
    TBoardService(const TBoardService&) = delete;
    TBoardService& operator=(const TBoardService&) = delete;

    void Start();
    // Any thread. Source names who asked, for the log (its outcome is logged with it).
    void Submit(char Socket, int32_t State, const std::string& Source, TDone Done);
    // The same, waiting for the answer: for the timers' thread, never the press thread's.
    EPressAnswer Press(char Socket, int32_t State, const std::string& Source);

    TBoardView View() const;
    // The presses queued or in progress, by socket (the newest of each).
    std::array<std::optional<TPressInProgress>, 4> Pressing() const;

    // Any thread: the queued presses are answered Unreachable, a press in progress finishes; no
    // press starts afterwards.
    void StopPresses();
    // StopPresses, then ends whatever else the thread waits for and joins it: a connect, an
    // identity check or a look end at once (TIPConnection::Close), and none of them drives a line
    // true, so the stop leaves no line held. Returns within about 200 ms of the press's end
    // (Close waits 100 ms for the connection's callback thread), except while a look waits for
    // the board's press lock that another program's press holds: that wait ends with that press
    // (BoardLockWait at most). Nothing is logged of what the stop cut short. Any thread but the
    // service's, more than once.
    void Stop();

private:
    enum class EActivity { Idle, Pressing };
    struct TQueued {
        char Socket = 'a';
        int32_t State = 0;
        std::string Source;
        TDone Done;
        std::chrono::steady_clock::time_point Since;
    };

    void Run();
    bool BecomeReady();
    EPressAnswer PressOne(const TQueued& Press);
    void LoseBoard(const std::string& Why);
    // Takes the queue out, Mutex held; the caller answers each entry Unreachable without it.
    std::deque<TQueued> TakeQueue();
    void Answer(std::deque<TQueued> Dropped, const std::string& Why);
    void Finish(const TQueued& Press, EPressAnswer Answer);
    void SetProblem(const std::string& Text);
    void ConnectionMade();
    void ConnectionLost(uint8_t Reason);
    void Enumerated(const std::string& UID, uint8_t Type);
    std::string Describe(char Socket, int32_t State, const std::string& Source) const;

    const TBoardAddress Address;
    const std::string DaemonName;
    const std::function<void()> Changed;

    // Guards everything below up to the connection. Taken by Submit (the HTTP loop, the timers),
    // the connection's handlers (its callback thread), Stop and the press thread; no other lock
    // is taken while it is held, and Changed and every Done are called without it.
    mutable std::mutex Mutex;
    std::condition_variable Wake;
    bool Stopping = false;
    bool Ready = false;
    bool Reconnected = false;
    EActivity Activity = EActivity::Idle;
    uint64_t Losses = 0;
    bool Gone = false;
    std::string Problem = "connecting to the device daemon";
    std::string LastLogged;
    std::deque<TQueued> Queue;
    std::array<std::optional<TPressInProgress>, 4> InProgress;
    std::array<unsigned, 4> PressCount{};

    deviceaccess::TIPConnection IPCon;
    deviceaccess::TKippelVexa IO;
    TBoardPress Lines;
    std::thread Thread;
};
