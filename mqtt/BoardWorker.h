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

// What the worker tells the bridge; called on the worker's thread, one call at a time, and never
// once Stop has returned.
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
    // Stops, then waits for a thread that Stop left in a connect or request.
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
    // StopPresses, then ends the events. True when the thread has ended and the connection is
    // closed. False when the thread is in a connect, an identity check or a set-up, which the
    // library cannot cut short (a connect waits out its bound, a request its time-out): the
    // thread is left to it, holds no line, and its outcome is dropped. A process that is ending
    // need not wait for it.
    bool Stop();

private:
    // What the thread is doing, for Stop. Blocked: in a connection call other than a press.
    enum class EActivity { Idle, Blocked, Pressing, Ended };

    void Run();
    // Connects if needed, asks the board who it is and looks at its six lines (setting them up
    // when one is held). Runs unlocked.
    bool BecomeReady();
    bool CheckIdentity(std::string& Why);
    void Press(char Socket, int32_t State);
    void LoseBoard(const std::string& Why);
    void DropWaiting(const std::string& Why);
    void NoteProblem(const std::string& Text);
    // Marks the thread blocked unless the worker is stopping. Mutex held.
    bool BeginBlocking();
    void EndBlocking();
    // Runs one call of Events unless Stop has ended them.
    template <typename F> void Tell(F&& Call);
    // Closes the connection and ends its reconnect attempts; one that the daemon closed
    // meanwhile is no error.
    void CloseConnection();

    void ConnectionMade();
    void ConnectionLost(uint8_t Reason);
    // The daemon's enumerate callback: the board unplugged (IPCON_ENUMERATION_TYPE_DISCONNECTED)
    // or back (CONNECTED).
    void Enumerated(const std::string& UID, uint8_t Type);

    TBoardAddress Address;
    IBoardEvents& Events;
    std::string DaemonName;

    // Declared before the connection: its handlers take them until its callback thread is
    // joined, which its destructor does.
    // Guards everything below up to the connection. Taken by Submit (broker's thread), the
    // connection's handlers (callback thread), Stop and the worker; no other lock is taken
    // while it is held.
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Stopping = false;
    bool Ready = false;
    bool Reconnected = false;
    EActivity Activity = EActivity::Idle;
    // Set when Stop left the thread running: it then waits for the destructor at its end.
    bool Parked = false;
    // Counts the losses, so that a set-up that a loss overtook is not taken for a good one.
    uint64_t Losses = 0;
    // The daemon said the board is gone and has not said it is back: the attempts meanwhile are
    // not told, the loss was.
    bool Gone = false;
    std::array<std::optional<int32_t>, 4> Waiting;
    std::array<std::chrono::steady_clock::time_point, 4> WaitingSince{};
    std::deque<char> Order;

    // Held for each call of Events, and by Stop to end them: taken before the bridge's locks,
    // never while Mutex is held.
    std::mutex EventsMutex;
    bool EventsEnded = false;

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
    TBoardVersions Versions;

    std::thread Thread;
};
