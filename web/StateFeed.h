#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "press/BoardRecord.h"
#include "web/BoardService.h"
#include "web/Timers.h"
#include "web/WebState.h"

class THttpServer;

// The one TWebState every page, API answer and event stream is made from: the board's record (as
// the record watch last read it, or as read at once after a press of ours), the board service's
// view and presses in progress, and the timers. It lives on the HTTP loop thread: a change on any
// other thread (RecordChanged, Changed) posts one update there, which makes the state anew and,
// when it differs, sends it to every event stream. So no lock of this object is held while the
// board service's or the timers' is taken, other than the record's own (taken alone).
class TStateFeed {
public:
    TStateFeed(TBoardService& Board, TTimers& Timers, const TBoardAddress& Address);

    // Before any change can come: where the updates are posted and the streams are.
    void Attach(THttpServer& Server);

    // Any thread but the loop's (it reads the record's file, to tell whether it can be read).
    void RecordChanged(const TBoardRecord& Record);
    void Changed();
    // Any thread but the loop's: reads the record now (after a press of ours, before its answer,
    // so that the answer shows it), then posts the update.
    void ReadRecordNow();

    // The loop thread: the state, made anew from its sources.
    const TWebState& State();
    // "event: state\ndata: {...}\n\n" of the state.
    std::string Event();

private:
    void Update();
    // Reads the record and keeps it; where it cannot be read, keeps WatchRead (the record watch's
    // own read) when there is one.
    void Keep(const TBoardRecord* WatchRead);

    TBoardService& Board;
    TTimers& Timers;
    const std::string LockPath;
    THttpServer* Server = nullptr;

    std::mutex RecordMutex;
    TBoardRecord Record;
    bool RecordReadable = true;

    std::atomic<bool> UpdatePosted{false};
    // The loop thread's.
    TWebState Last;
    // What the streams were sent last.
    TWebState LastSent;
    bool Sent = false;
};
