#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <deviceaccess/connection/Exceptions.h>

// Where the press locks live: a directory every user may create files in and that the system
// empties at boot, so that no lock outlives the programs that took it.
inline constexpr const char* BOARD_LOCK_DIRECTORY = "/run/lock";

// How long a press waits for another program's press on the same board: at least as long as
// that press can hold the lock, which against a board that does not answer is one request
// time-out (the waiter's own, TimeoutMs, stands for the holder's) plus the 300 ms hold, and a
// margin for a loaded machine. Any 32-bit time-out fits.
constexpr std::chrono::milliseconds BoardLockWait(uint32_t TimeoutMs)
{
    return std::chrono::milliseconds(int64_t{TimeoutMs} + 300 + 1000);
}

// The lock file of one board: Directory/plonder-<host>-<port>-<UID>.lock, named after the board
// as it is addressed, so that every spelling of one board names one lock:
// - <UID> is the 32-bit UID the packets carry, in Base58 ("1b6E" and "b6E" give "b6E", and a UID
//   of more than 32 bits gives the one it folds to). A UID that no device could take raises the
//   Exception a device would.
// - <host> is the IPv4 address the connection would reach (a dotted address as it is; a name
//   resolved as the connection resolves it, within half a second, or as this process last
//   resolved it). A name that does not resolve stands folded to lower case without a trailing
//   dot, every character other than a letter, a digit, '.', '_' or '-' made '_' (no name can
//   leave the directory), and a long one cut with a hash of the whole, so that the file name
//   stays within the system's limit.
std::string BoardLockPath(const std::string& Host, uint16_t Port, const std::string& UID,
                          const std::string& Directory = BOARD_LOCK_DIRECTORY);

// The lock that a program holds for as long as it runs to be the only one of its kind that serves
// the board on this machine (Role "mqtt": Directory/plonder-<host>-<port>-<UID>.mqtt.lock): the
// board named as BoardLockPath names it, beside its press lock and never the same file, so that
// holding it keeps no press of anyone waiting.
std::string BoardRoleLockPath(const std::string& Host, uint16_t Port, const std::string& UID, const std::string& Role,
                              const std::string& Directory = BOARD_LOCK_DIRECTORY);

// Another program holds the board's lock. The message is the caller's, followed by the holder as
// far as the system tells it: "... (plonder-switch, PID 1234, holds /run/lock/plonder-....lock)".
class EBoardBusyException : public deviceaccess::Exception {
public:
    using deviceaccess::Exception::Exception;
};

// The lock itself cannot be used: its file or directory is missing, not what it must be (a FIFO,
// a symbolic link, a directory), not readable, on a read-only file system, or its name is too
// long. The message names the file and what is wrong with it. No board was asked anything.
class EBoardLockException : public deviceaccess::Exception {
public:
    using deviceaccess::Exception::Exception;
};

// An exclusive flock on the lock file at Path for as long as the object lives, so that the
// presses and set-ups of programs on one machine never overlap; each object takes it on a
// descriptor of its own, so that two threads of one process exclude each other too.
//
// The file is made when missing, with mode 0644 whatever the umask: flock needs only a read-only
// descriptor, so every user can take the lock of a file another user made. It is opened read-only
// first: in a sticky directory that others may write to (/run/lock), the kernel refuses O_CREAT
// on an existing file of another user when fs.protected_regular is set. It is opened without
// blocking and without following a symbolic link, and used only when it is a regular file, so
// that no file another user puts in its place can hold a program up or lead it elsewhere.
//
// Its maker may delete or replace the file while another program holds it. A lock taken on a
// file that its path no longer names is taken again on the new one; and each holder marks the
// lock's name in the directory (an OFD read lock on the directory at an offset made from the
// name), which no user can delete, so that a second program that locked a new file of the same
// name sees the first and waits for it.
//
// Shared, it is a reader's hold (of the board's record, press/BoardRecord.h): any number of
// readers at once and no holder beside them. A reader takes the turn too, so that it waits behind
// a holder that waited before it and cannot starve one.
enum class EBoardLockMode { Exclusive, Shared };
class TBoardLockHold {
public:
    // Raises EBoardBusyException with Busy (and the holder) when the lock cannot be had within
    // Wait, EBoardLockException when it cannot be used at all.
    TBoardLockHold(const std::string& Path, std::chrono::milliseconds Wait, const std::string& Busy,
                   EBoardLockMode Mode = EBoardLockMode::Exclusive);
    TBoardLockHold(const TBoardLockHold&) = delete;
    TBoardLockHold& operator=(const TBoardLockHold&) = delete;
    ~TBoardLockHold();

private:
    int Fd = -1;
    int DirectoryFd = -1;
};
