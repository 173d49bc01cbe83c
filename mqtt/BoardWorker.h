#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "mqtt/BoardVersions.h"
#include "press/BoardPress.h"

// How long after its arrival a command may still start its press; an older one is dropped, so
// that no socket switches long after it was asked to (see TMqttMessage::Received for how old a
// message is taken to be).
inline constexpr std::chrono::seconds COMMAND_AGE_LIMIT{5};

// What the worker tells the bridge; called on the worker's thread, one call at a time, with the
// worker's lock held (so a call must not call the worker back: the bridge posts each to its
// network thread), and never once a stop has begun.
class IBoardEvents {
public:
    virtual ~IBoardEvents() = default;
    // The board became reachable (its six lines set up, every request confirmed) or not; the first
    // attempt's outcome is told either way. Versions
    // are those of the identity check that preceded it when Available, empty otherwise.
    virtual void BoardAvailable(bool Available, const TBoardVersions& Versions) = 0;
    // A press whose requests were all confirmed.
    virtual void Pressed(char Socket, int32_t State) = 0;
    // A press was cut short after a true request may have reached the board: the socket may have
    // switched.
    virtual void PressUncertain(char Socket, int32_t State) = 0;
    // A press failed before anything of it was sent: the socket is as it was.
    virtual void PressFailed(char Socket, int32_t State) = 0;
};

// The board's one thread: connects to the device daemon, checks the board, sets up its lines and
// makes the presses one at a time, in arrival order. At most one command waits per socket: a newer
// one takes the place of the waiting one. A command is only taken while the board is reachable,
// and the waiting ones are dropped when it is lost, so that no socket switches long after it was
// asked to.
class TBoardWorker {
public:
    TBoardWorker(const TBoardAddress& Address, IBoardEvents& Events);
    // Stop.
    ~TBoardWorker();
    TBoardWorker(const TBoardWorker&) = delete;
    TBoardWorker& operator=(const TBoardWorker&) = delete;

    void Start();
    // Any thread. Source names where the command came from, for the log; Received is when it came
    // (its press starts within COMMAND_AGE_LIMIT of it or not at all).
    void Submit(char Socket, int32_t State, const std::string& Source,
                std::chrono::steady_clock::time_point Received = std::chrono::steady_clock::now());
    // Any thread: drops the commands that wait, logging each with Why.
    void DropCommands(const std::string& Why);
    // Any thread, more than one at a time: drops the waiting commands, lets a press in progress
    // finish (its release included) and returns once no press can start any more.
    void StopPresses();
    // StopPresses, then ends whatever else the thread waits for and joins it: a connect, an
    // identity check or a look end at once (TIPConnection::Close), and none of them drives a line
    // true, so the stop leaves no line held. Returns within about 200 ms of the press's end
    // (Close waits 100 ms for the connection's callback thread), except while a look waits for
    // the board's press lock that another program's press holds: that wait ends with that press
    // (BoardLockWait at most). Nothing is told or logged of what the stop cut short. Any thread
    // but the worker's, more than once.
    void Stop();

private:
    // What the thread does, and what others may change of it (under Mutex):
    // - Offline: not ready, between attempts; a connected notice or the board's return makes the
    //   next attempt at once (Due).
    // - Due: the next attempt is made at once (after a loss, or woken).
    // - Connecting: an attempt (connect, identity check, look), unlocked. News of the board that
    //   came meanwhile: its return or a connected notice make it ConnectingWoken (a failure is
    //   tried again at once), a loss makes it Overtaken (a success does not count).
    // - Online: ready and idle; a loss makes it Due.
    // - Checking: ready, in the periodic identity check, unlocked; a loss makes it Overtaken.
    // - Overtaken: the attempt or check in progress was overtaken by a loss (told already): its
    //   success does not count.
    // - Pressing: ready, in a press, unlocked; a loss makes it PressingLost (not ready, the press
    //   goes on), a stop PressingThenStop.
    // - Stopping: asked to stop with no press in progress (from any state: StopPresses); the thread
    //   leaves as soon as its call returns, telling and logging nothing of it. Then Ended.
    // Commands are taken only while ready (Online, Checking, Pressing).
    enum class EState {
        Offline,
        Due,
        Connecting,
        ConnectingWoken,
        Overtaken,
        Online,
        Checking,
        Pressing,
        PressingLost,
        PressingThenStop,
        Stopping,
        Ended,
    };

    void Run();
    // Connects if needed, asks the board who it is and looks at its six lines (setting them up
    // when one is held). Runs unlocked; what went wrong in Why.
    bool BecomeReady(std::string& Why);
    bool CheckIdentity(std::string& Why);
    // A press and what is told of it. Runs unlocked, but for Tell.
    void Press(char Socket, int32_t State);
    bool Ready() const;
    bool Stopped() const { return State == EState::Stopping || State == EState::Ended; }
    // The board was lost (the daemon's connection, the daemon says it is gone, a press or an
    // identity check failed): Why (when given and the board was ready) is logged, and the waiting
    // commands are dropped. Mutex held.
    void Lost(const std::string& Why);
    void DropWaiting(const std::string& Why);
    // Logs a failed attempt unless it is no news. Mutex held.
    void NoteProblem(const std::string& Text);
    // Runs one call of Events unless a stop has begun. Mutex held.
    template <typename F> void Tell(F&& Call);

    void ConnectionMade();
    void ConnectionLost(uint8_t Reason);
    // The daemon's enumerate callback: the board unplugged (IPCON_ENUMERATION_TYPE_DISCONNECTED)
    // or back (CONNECTED).
    void Enumerated(const std::string& UID, uint8_t Type);
    // A connected notice or the board's return: the next attempt is made at once. Mutex held.
    void Woken();

    TBoardAddress Address;
    IBoardEvents& Events;
    std::string DaemonName;

    // Declared before the connection: its handlers take them until its callback thread is
    // joined, which its destructor does.
    // Guards everything below up to the connection. Taken by Submit (broker's thread), the
    // connection's handlers (callback thread), the stop and the worker, and held for each call of
    // Events and of the log.
    std::mutex Mutex;
    std::condition_variable Wake;
    // The first attempt is made at once.
    EState State = EState::Due;
    // The daemon said the board is gone and has not said it is back: the attempts meanwhile are
    // not told, the loss was.
    bool Gone = false;
    std::array<std::optional<int32_t>, 4> Waiting;
    std::array<std::chrono::steady_clock::time_point, 4> WaitingSince{};
    std::deque<char> Order;

    deviceaccess::TIPConnection IPCon;
    deviceaccess::TKippelVexa IO;
    TBoardPress Lines;

    // Worker thread only. While the board cannot be had: since when, and how many attempts were
    // made, for the line that says it is back.
    std::string LastProblem;
    std::optional<std::chrono::steady_clock::time_point> OfflineSince;
    unsigned Attempts = 0;
    bool EverOnline = false;
    bool EverTold = false;
    // The attempt in progress began while the board was gone: its failure is no news.
    bool AttemptWhileGone = false;
    // Ready was told, and the loss of it is not yet.
    bool Announced = false;
    TBoardVersions Versions;

    std::thread Thread;
};
