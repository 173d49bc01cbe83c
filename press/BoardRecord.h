#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <deviceaccess/connection/Exceptions.h>

// The record of one board's sockets on this machine: what every program's presses left, so that
// each program (and a script, through plonder-switch --status) sees the presses of the others.
// The sockets give no feedback, so this is what was pressed, not what the board says.
//
// It lies beside the board's press lock and is named as the lock is ("x.lock" gives "x.record"),
// in /run/lock, which the system empties at boot: after a reboot every socket is unknown, as
// nothing on the machine can tell what was switched by hand while it was down. The file has mode
// 0666, so that every user of the board (the desktop user, the bridge's dynamic user) can update a
// record another user made; it is written in place, under the press lock held exclusively, and
// read under the lock held shared, so that no reader sees half of it. Its last line holds a hash
// of the rest: a record cut short by a crash in the middle of a write, or anything else that is
// not a record, is told and read as unknown. The file is opened as the lock is: without blocking,
// without following a link, and only when it is a regular file.

enum class ESocketState { Unknown, Off, On };
// How a socket's last press ended: None when there was none; Done when every request was
// confirmed; Failed when nothing of it was sent (the state stays); CutShort when a request may
// have reached the board (the state becomes Unknown).
enum class EPressOutcome { None, Done, Failed, CutShort };

struct TSocketRecord {
    ESocketState State = ESocketState::Unknown;
    // When the press that left State was made, in ms since the epoch, and by which program (its
    // PID and name); 0 and empty when none did.
    int64_t SinceMs = 0;
    int64_t SincePid = 0;
    std::string SinceProgram;
    // The socket's last press: how it ended, what it asked for (0 off, 1 on), when, and which
    // program made it (its name and PID).
    EPressOutcome Result = EPressOutcome::None;
    int32_t Action = 0;
    int64_t WhenMs = 0;
    int64_t Pid = 0;
    std::string Program;

    bool operator==(const TSocketRecord&) const = default;
};

// Sockets A to D.
struct TBoardRecord {
    std::array<TSocketRecord, 4> Sockets;

    bool operator==(const TBoardRecord&) const = default;
};

// The record cannot be read or written: the message names the file and says what is wrong.
class EBoardRecordException : public deviceaccess::Exception {
public:
    using deviceaccess::Exception::Exception;
};

// The largest record file read; a longer one is not a record.
inline constexpr size_t BOARD_RECORD_MAX_BYTES = 4096;

// The record beside the press lock at LockPath (BoardLockPath).
std::string BoardRecordPath(const std::string& LockPath);

// The file's text, and back. Parse checks every field and the hash, and raises
// EBoardRecordException (without the file's name) saying what does not fit.
std::string FormatBoardRecord(const TBoardRecord& Record);
TBoardRecord ParseBoardRecord(const std::string& Text);

// Record with one more press of Socket ('a' to 'd'): its result, action, time, program and PID.
// A failed press keeps the state and its time; a cut-short one makes it Unknown.
void NotePress(TBoardRecord& Record, char Socket, int32_t Action, EPressOutcome Result, int64_t WhenMs,
               int64_t Pid, const std::string& Program);

// Adds this process's press to the record at Path: the caller holds the board's press lock. A
// record that is missing or cannot be read starts anew (the latter is told, see
// TellBoardRecordProblem); one that cannot be written raises EBoardRecordException.
void UpdateBoardRecord(const std::string& Path, char Socket, int32_t Action, EPressOutcome Result);

// A reader's view of the record of the board whose press lock is at LockPath, taken under that
// lock held shared within Wait. Exists is false when no program has pressed since boot (no
// file). Raises EBoardRecordException when the record cannot be read or is not one,
// EBoardBusyException or EBoardLockException as the lock does (press/BoardLock.h).
struct TBoardRecordRead {
    TBoardRecord Record;
    bool Exists = false;
};
TBoardRecordRead ReadBoardRecord(const std::string& LockPath, std::chrono::milliseconds Wait);

// Tells Text about the record at Path once: the same text of the same file is not told again
// until another one was (a reader of a record that stays broken says so once). The sink is
// standard error unless a program sets its own (the bridge's log); any thread.
void TellBoardRecordProblem(const std::string& Path, const std::string& Text);
void SetBoardRecordSink(std::function<void(const std::string& Text)> Sink);
// Forgets what was told of Path: the record is good again.
void BoardRecordGood(const std::string& Path);

// Socket ('a' to 'd') to its index in TBoardRecord::Sockets.
inline size_t RecordIndex(char Socket)
{
    return static_cast<size_t>(Socket - 'a');
}
