#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class TKippelVexa;

// The six switching lines of one board as a program sees them, with what it knows of their
// state, and the one place that decides when they must be set up again.
//
// A release can be lost without an error (a request that expects no response, written into a
// socket the daemon is closing, or sent to a daemon that is back before its board), so the
// program cannot know that a press completed on the board, nor that a set-up did. The lines
// therefore count as possibly held from the program's start and from the first true request of
// any press until a complete set-up that the board confirmed. A set-up is owed before the next
// press while they are possibly held and the connection was lost since (or no set-up was ever
// confirmed, or a press failed after a true request): Press makes it first, and after a lost
// connection has returned the program asks SetUpIfOwed.
//
// Every press and set-up holds the board's press lock (TBoardLockHold on LockPath), so that
// programs on one machine never mix their requests; one that cannot take it within 2 s fails
// with EBoardBusyException and sends nothing.
//
// SetUp, TrySetUp, Press and SetUpIfOwed may be called from any thread; they never interleave,
// one waits for the other (a press for up to its 300 ms hold). Lock order: this object's mutex,
// then the press lock, then any lock of the device or its connection. ConnectionLost,
// MayBeHeld and SetUpOwed take no lock.
class TSwitchLines {
public:
    // IO must outlive this object. UID names the board in messages.
    TSwitchLines(TKippelVexa& IO, std::string LockPath, std::string UID);
    TSwitchLines(const TSwitchLines&) = delete;
    TSwitchLines& operator=(const TSwitchLines&) = delete;

    // The six-line set-up (ConfigureSwitchLines), then its confirmation: when the device waits
    // for the board's confirmation of each request, those; otherwise one read of each port
    // (GetPort 'a', then 'b'), which the board answers after it applied the six, showing the six
    // lines false. Clears the mark once confirmed; on any error the set-up stays owed and the
    // error passes on.
    void SetUp();

    // As SetUp, but a set-up whose six requests went out and that the board did not confirm
    // returns false instead of raising (the set-up stays owed). For a program's start, where
    // nobody asked for a press yet.
    bool TrySetUp();

    // One press (PressSwitch), after the set-up if one is owed; when that set-up fails, nothing
    // is pressed and its error passes on.
    void Press(char Device, int32_t State);

    // For the connection's disconnected handler, on any thread: a set-up becomes owed if the
    // lines may be held. Makes no device call.
    void ConnectionLost() noexcept;

    // For a connection that has just returned: the set-up if one is owed, nothing otherwise.
    // Returns whether a set-up was made. Errors pass on; the set-up then stays owed.
    bool SetUpIfOwed();

    // Whether a line may be held on the board.
    bool MayBeHeld() const;
    // Whether the next press makes a set-up first.
    bool SetUpOwed() const;

private:
    // With Mutex and the press lock held.
    void SendSetUp();
    void ConfirmSetUp();

    TKippelVexa& IO;
    const std::string LockPath;
    const std::string UID;
    std::mutex Mutex;
    std::atomic<bool> Held{true};
    std::atomic<bool> Owed{true};
};
