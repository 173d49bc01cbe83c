#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "connection/Exceptions.h"

// Where the press locks live: a directory every user may create files in and that the system
// empties at boot, so that no lock outlives the programs that took it.
inline constexpr const char* BOARD_LOCK_DIRECTORY = "/run/lock";

// How long a press or set-up waits for another program's press on the same board to end: a press
// holds the lock for about 300 ms, a set-up that the board does not confirm for one time-out.
inline constexpr std::chrono::milliseconds BOARD_LOCK_WAIT{2000};

// How long a press waits for another program's press on the same board: at least as long as one
// press against a mute board holds it (one request time-out), plus the 300 ms hold and a margin.
inline std::chrono::milliseconds BoardLockWait(uint32_t TimeoutMs)
{
    return std::chrono::milliseconds(TimeoutMs) + std::chrono::milliseconds(1300);
}

// The lock file of one board: Directory/plonder-<host>-<port>-<UID>.lock, with every character
// of host and UID other than a letter, a digit, '.', '_' or '-' made '_' (so "::1" gives "__1"
// and no name can leave the directory).
std::string BoardLockPath(const std::string& Host, uint16_t Port, const std::string& UID,
                          const std::string& Directory = BOARD_LOCK_DIRECTORY);

// Another program holds the board's lock.
class EBoardBusyException : public Exception {
public:
    using Exception::Exception;
};

// The press lock itself cannot be used (its file cannot be opened or made, or is not a regular
// file); the message names the lock file.
class EBoardLockException : public Exception {
public:
    using Exception::Exception;
};

// An exclusive flock on the lock file at Path for as long as the object lives, so that the
// presses and set-ups of programs on one machine never overlap. The file is made when missing,
// with mode 0644 whatever the umask: flock needs only a read-only descriptor, so every user can
// take the lock of a file another user made. It is opened read-only first: in a sticky directory
// that others may write to (/run/lock), the kernel refuses O_CREAT on an existing file of another
// user when fs.protected_regular is set.
class TBoardLockHold {
public:
    // Raises EBoardBusyException with Busy when the lock cannot be had within Wait, Exception
    // when the file cannot be opened or made.
    TBoardLockHold(const std::string& Path, std::chrono::milliseconds Wait, const std::string& Busy);
    TBoardLockHold(const TBoardLockHold&) = delete;
    TBoardLockHold& operator=(const TBoardLockHold&) = delete;
    ~TBoardLockHold();

private:
    int Fd = -1;
};
