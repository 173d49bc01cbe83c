// Catches a state feed that keeps an older record than the one on disk: the record watch's copy
// may have been read before a press whose end a request has read since.
#include <gtest/gtest.h>

#include <chrono>

#include "press/BoardLock.h"
#include "press/BoardRecord.h"
#include "tests/support/ScratchDirectory.h"
#include "web/BoardService.h"
#include "web/StateFeed.h"
#include "web/Timers.h"

namespace {

using namespace std::chrono_literals;

TEST(StateFeedTest, AChangeTheWatchReadBeforeAPressDoesNotPutTheStateBack)
{
    // The board is never reached (nothing is started); the record lies in the test's own /run/lock.
    const TBoardAddress Address{"127.0.0.1", 9, "b6E"};
    TScratchDirectory State("feed-state");
    TBoardService Board(Address, 100, [] {});
    TTimers Timers(State.Path, [](char) { return EPressAnswer::Unreachable; }, [] {});
    TStateFeed Feed(Board, Timers, Address);
    const std::string Lock = BoardLockPath(Address.Host, Address.Port, Address.UID);
    const TBoardRecord Before = ReadBoardRecord(Lock, 0ms).Record;
    {
        const TBoardLockHold Hold(Lock, 0ms, "the test holds it");
        UpdateBoardRecord(BoardRecordPath(Lock), 'b', 1, EPressOutcome::Done);
    }
    Feed.ReadRecordNow();
    ASSERT_EQ(Feed.State().Sockets[1].Record.State, ESocketState::On);
    // The watch's copy from before the press.
    Feed.RecordChanged(Before);
    EXPECT_EQ(Feed.State().Sockets[1].Record.State, ESocketState::On);
    EXPECT_TRUE(Feed.State().RecordReadable);
}

} // namespace
