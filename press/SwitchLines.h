#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class TKippelVexa;

// The six switching lines of one board as a program sees them, with what it knows of their
// state. A release can be lost without an error (a request that expects no response, written
// into a socket the daemon is closing), so the program cannot know that a press completed on
// the board. The lines therefore count as possibly held from the first true request of any
// press until the next complete six-line set-up; after a lost connection has returned, that
// set-up is owed before the next press (SetUpIfMayBeHeld).
//
// SetUp, Press and SetUpIfMayBeHeld may be called from any thread; they never interleave, one
// waits for the other (a press for up to its 300 ms hold). Lock order: this object's lock
// before any lock of the device or its connection. MayBeHeld takes no lock.
class TSwitchLines {
public:
    // IO must outlive this object.
    explicit TSwitchLines(TKippelVexa& IO);
    TSwitchLines(const TSwitchLines&) = delete;
    TSwitchLines& operator=(const TSwitchLines&) = delete;

    // The six-line set-up (ConfigureSwitchLines). Clears the mark once all six requests went
    // out; when one raises, the mark stays as it was and the error passes on.
    void SetUp();

    // One press (PressSwitch). Sets the mark before its first request, for good unless the press
    // fails before any true request may have reached the daemon.
    void Press(char Device, int32_t State);

    bool MayBeHeld() const;

    // For a connection that has just returned: the set-up if the mark is set, nothing otherwise.
    // Returns whether the set-up was sent. Errors pass on, the mark then stays set.
    bool SetUpIfMayBeHeld();

private:
    void SetUpLocked();

    TKippelVexa& IO;
    std::mutex Mutex;
    std::atomic<bool> Held{false};
};
