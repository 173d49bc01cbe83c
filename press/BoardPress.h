#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "press/BoardLock.h"

namespace deviceaccess {
class TKippelVexa;
}

// Where a board is: the device daemon's host and port as the program was given them, and the
// board's UID. They name the board's press lock, and the UID names the board in messages.
struct TBoardAddress {
    std::string Host;
    uint16_t Port = 0;
    std::string UID;
};

// Every program's presses of one board. Each call holds the board's press lock (press/BoardLock.h)
// from its first request to its last, so that the requests of programs on one machine never mix:
// one that cannot take it within LockWait fails with EBoardBusyException, and a lock that cannot
// be used at all with EBoardLockException; either sends nothing.
//
// Nothing of the lines' state is kept here: each press looks at the board first (press/LineLook.h).
// Calls may come from any thread; two calls of one process exclude each other through the press
// lock itself, as each takes it on a descriptor of its own.
class TBoardPress {
public:
    // IO must outlive this object. LockWait: see BoardLockWait. LockDirectory: where the press
    // locks are (another one only for tests).
    TBoardPress(deviceaccess::TKippelVexa& IO, TBoardAddress Address, std::chrono::milliseconds LockWait,
                std::string LockDirectory = BOARD_LOCK_DIRECTORY);
    TBoardPress(const TBoardPress&) = delete;
    TBoardPress& operator=(const TBoardPress&) = delete;

    // The six-line set-up (ConfigureSwitchLines) and nothing else: no read, no confirmation. For a
    // program's start where the requests expect no response, so that it opens at once whether or
    // not the board is there; the look before each press does not rely on it.
    void SetUpUnconfirmed();

    // The look alone (LookAtLines): afterwards the six lines are outputs at false, as the board
    // reported them. Returns whether a set-up was needed.
    bool Look();

    // The look, then the press (PressSwitch). Its errors say what it may have left (see
    // press/PressErrors.h): EPressCutShortException once a true request may have reached the
    // board; any other error means nothing of it did. A socket or state that does not exist is
    // refused before anything else.
    //
    // When the device does not await the board's confirmation of SetPortConfiguration (the
    // window), returning says only that the four requests were written: one read of port 'b'
    // follows the release and confirms them for the record, where a read that fails makes the
    // press cut short (the caller hears of it no more than of the unconfirmed requests). Once the lock is had, the press is added to the
    // board's record (press/BoardRecord.h) before the lock goes, as done, failed or cut short,
    // with this program's name and PID; a record that cannot be written is told
    // (TellBoardRecordProblem), and the press's outcome stays as it was.
    void Press(char Device, int32_t State);

    const TBoardAddress& Address() const { return Board; }

private:
    std::string LockPath() const;
    bool ConfirmedByRead() noexcept;

    deviceaccess::TKippelVexa& IO;
    const TBoardAddress Board;
    const std::chrono::milliseconds LockWait;
    const std::string LockDirectory;
};
