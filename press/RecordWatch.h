#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "press/BoardPress.h"
#include "press/BoardRecord.h"

// Follows the board's record (press/BoardRecord.h), so that the presses of every other program on
// this machine reach the broker: the record is read at Start, then again each time its file is
// written, made, replaced or deleted, as inotify on its directory tells it (no polling), on a
// thread of its own. A record that cannot be read counts as every socket unknown, and is told once
// (TellBoardRecordProblem) until it can be read again.
class TRecordWatch {
public:
    // Changed gets each record read after Start that differs from the one before; on the watch's
    // thread, one call at a time, never once Stop returned.
    using THandler = std::function<void(const TBoardRecord& Record)>;

    TRecordWatch(const TBoardAddress& Address, THandler Changed);
    ~TRecordWatch();
    TRecordWatch(const TRecordWatch&) = delete;
    TRecordWatch& operator=(const TRecordWatch&) = delete;

    // Reads the record on the calling thread (waiting for a press in progress) and returns it, then
    // follows it. The record's name is
    // made here once, from the daemon's address as it resolves now. A directory that cannot be
    // watched is told, and the record is then read only at Start.
    TBoardRecord Start();
    // Any thread but the watch's; waits for a read in progress (which waits for the press lock
    // 100 ms at most).
    void Stop();

private:
    void Run();
    // The record, or Last while another program holds the lock past Wait.
    TBoardRecord Read(std::chrono::milliseconds Wait);

    const TBoardAddress Address;
    const THandler Changed;
    std::string LockPath;
    std::string RecordName;
    int Inotify = -1;
    int StopEvent = -1;
    std::atomic<bool> Stopping{false};
    TBoardRecord Last;
    std::thread Thread;
};
