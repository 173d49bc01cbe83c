#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connection/IPConnection.h"
#include "devices/KippelVexa.h"
#include "mqtt/BoardVersions.h"
#include "press/SwitchLines.h"

// What the worker tells the bridge; called on the worker's thread, one call at a time.
class IBoardEvents {
public:
    virtual ~IBoardEvents() = default;
    // The board became reachable (its six lines set up, every request confirmed) or not. Versions
    // are those of the identity check that preceded it when Available, empty otherwise.
    virtual void BoardAvailable(bool Available, const TBoardVersions& Versions) = 0;
    // A press whose requests were all confirmed.
    virtual void Pressed(char Socket, int32_t State) = 0;
    // A press failed after its lines may have reached the board: the socket may have switched.
    virtual void PressUncertain(char Socket) = 0;
};

struct TBoardAddress {
    std::string Host;
    uint16_t Port = 0;
    std::string UID;
};

// The board's one thread: connects to the device daemon, checks the board, sets up its lines and
// makes the presses one at a time, in arrival order. At most one command waits per socket: a newer
// one takes the place of the waiting one. A command is only taken while the board is reachable,
// and the waiting ones are dropped when it is lost, so that no socket switches long after it was
// asked to.
class TBoardWorker {
public:
    TBoardWorker(const TBoardAddress& Address, IBoardEvents& Events);
    ~TBoardWorker();
    TBoardWorker(const TBoardWorker&) = delete;
    TBoardWorker& operator=(const TBoardWorker&) = delete;

    void Start();
    // Any thread. Source names where the command came from, for the log.
    void Submit(char Socket, int32_t State, const std::string& Source);
    // Lets a press in progress finish, drops the waiting commands and joins the thread.
    void Stop();

private:
    void Run();
    // Connects if needed, asks the board who it is and sets up its six lines. Runs unlocked.
    bool BecomeReady();
    bool CheckIdentity(std::string& Why);
    void LoseBoard(const std::string& Why);
    void DropWaiting(const std::string& Why);
    void NoteProblem(const std::string& Text);

    void ConnectionMade();
    void ConnectionLost(uint8_t Reason);

    TBoardAddress Address;
    IBoardEvents& Events;
    std::string DaemonName;

    TIPConnection IPCon;
    TKippelVexa IO;
    TSwitchLines Lines;

    // Guards everything below. Taken by Submit (broker's thread), the connection's handlers
    // (callback thread) and the worker; no other lock is taken while it is held.
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Stopping = false;
    bool Ready = false;
    bool Reconnected = false;
    // Counts the losses, so that a set-up that a loss overtook is not taken for a good one.
    uint64_t Losses = 0;
    std::array<std::optional<int32_t>, 4> Waiting;
    std::deque<char> Order;

    // Worker thread only.
    std::string LastProblem;
    TBoardVersions Versions;

    std::thread Thread;
};
