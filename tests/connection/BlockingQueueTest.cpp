// Catches a queue that reorders items, copies their bytes, loses the kind, returns early, keeps
// items after destruction, or leaves a consumer blocked on a destroyed queue.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <deviceaccess/connection/BlockingQueue.h>

using deviceaccess::TByteArray;
using deviceaccess::detail::TBlockingQueue;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using TItems = std::vector<std::pair<uint8_t, TByteArray>>;

// Takes what the queue holds without waiting and expects exactly Expected, in order, then nothing.
void ExpectDrained(TBlockingQueue& Queue, const TItems& Expected)
{
    for (const auto& [ExpectedKind, ExpectedItem] : Expected) {
        uint8_t Kind = 99;
        TByteArray Item = {9};
        ASSERT_TRUE(Queue.Dequeue(Kind, Item, 0));
        EXPECT_EQ(Kind, ExpectedKind);
        EXPECT_EQ(Item, ExpectedItem);
    }
    uint8_t Kind = 0;
    TByteArray Item;
    EXPECT_FALSE(Queue.Dequeue(Kind, Item, 0));
}

TEST(BlockingQueue, EmptyQueueLooksWithoutWaiting)
{
    TBlockingQueue Queue;
    uint8_t Kind = 77;
    TByteArray Item = {1, 2, 3};
    // The quickest of five, so that a thread descheduled on a busy machine does not look like a wait.
    Clock::duration Quickest = Clock::duration::max();
    for (int Round = 0; Round < 5; ++Round) {
        const auto Start = Clock::now();
        EXPECT_FALSE(Queue.Dequeue(Kind, Item, 0));
        Quickest = std::min(Quickest, Clock::now() - Start);
    }
    EXPECT_LT(Quickest, milliseconds(50));
    EXPECT_EQ(Kind, 77);
    EXPECT_TRUE(Item.empty());
}

TEST(BlockingQueue, ItemsLeaveInOrderWithTheirKinds)
{
    TBlockingQueue Queue;
    Queue.Enqueue(3, {'A'});
    Queue.Enqueue(0, {});
    Queue.Enqueue(2, {'B'});
    ExpectDrained(Queue, {{3, {'A'}}, {0, {}}, {2, {'B'}}});
}

// Items of the bounded kind beyond the limit push out the oldest of that kind only; the rest
// leave in order, and a consumer takes exactly what is left, without waiting for dropped ones.
TEST(BlockingQueue, BoundedKindDropsItsOldestAndNothingElse)
{
    TBlockingQueue Queue(3, 2);
    const std::pair<uint8_t, TByteArray> In[] = {{2, {'m'}}, {3, {'a'}}, {3, {'b'}}, {2, {'n'}}, {3, {'c'}}, {3, {'d'}}};
    std::vector<bool> Dropped;
    for (const auto& [Kind, Item] : In) {
        Dropped.push_back(Queue.Enqueue(Kind, Item));
    }
    EXPECT_EQ(Dropped, (std::vector<bool>{false, false, false, false, true, true}));
    ExpectDrained(Queue, {{2, {'m'}}, {2, {'n'}}, {3, {'c'}}, {3, {'d'}}});
    // Taken items make room again: two more fit without a drop.
    EXPECT_FALSE(Queue.Enqueue(3, {'e'}));
    EXPECT_FALSE(Queue.Enqueue(3, {'f'}));
    EXPECT_TRUE(Queue.Enqueue(3, {'g'}));
}

TEST(BlockingQueue, ItemBytesAreMovedNotCopied)
{
    TBlockingQueue Queue;
    TByteArray Original(200, 0x5A);
    const uint8_t* Storage = Original.data();
    Queue.Enqueue(1, std::move(Original));
    uint8_t Kind = 0;
    TByteArray Item;
    ASSERT_TRUE(Queue.Dequeue(Kind, Item, 0));
    EXPECT_EQ(Item.data(), Storage);
}

TEST(BlockingQueue, WaitingDequeueTakesAnItemAsSoonAsItComes)
{
    TBlockingQueue Queue;
    std::thread Producer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        Queue.Enqueue(4, {0xCA, 0xFE});
    });
    uint8_t Kind = 0;
    TByteArray Item;
    const auto Start = Clock::now();
    EXPECT_TRUE(Queue.Dequeue(Kind, Item, 10000));
    EXPECT_LT(Clock::now() - Start, milliseconds(5000));
    EXPECT_EQ(Kind, 4);
    EXPECT_EQ(Item, (TByteArray{0xCA, 0xFE}));
    Producer.join();
}

TEST(BlockingQueue, ManyProducersKeepEachOnesOrder)
{
    TBlockingQueue Queue;
    constexpr int Producers = 4;
    constexpr int PerProducer = 5000;
    std::vector<std::thread> Threads;
    for (int p = 0; p < Producers; ++p) {
        Threads.emplace_back([&Queue, p] {
            for (int i = 0; i < PerProducer; ++i) {
                Queue.Enqueue(static_cast<uint8_t>(p), {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
            }
        });
    }
    int Next[Producers] = {};
    for (int n = 0; n < Producers * PerProducer; ++n) {
        uint8_t Kind = 0;
        TByteArray Item;
        ASSERT_TRUE(Queue.Dequeue(Kind, Item, 10000));
        ASSERT_LT(Kind, Producers);
        ASSERT_EQ(Item[0] | (Item[1] << 8), Next[Kind]);
        ++Next[Kind];
    }
    for (auto& Thread : Threads) {
        Thread.join();
    }
}

TEST(BlockingQueue, DestroyReleasesQueuedItems)
{
    // Under AddressSanitizer a leaked item fails the run.
    auto Queue = std::make_unique<TBlockingQueue>();
    Queue->Enqueue(3, TByteArray(1000, 1));
    Queue->Enqueue(3, TByteArray(1000, 2));
    Queue.reset();
}

TEST(BlockingQueue, DestroyWakesAWaitingConsumerWithFalse)
{
    auto Queue = std::make_unique<TBlockingQueue>();
    std::atomic<int> Result{-1};
    std::thread Consumer([&, Raw = Queue.get()] {
        uint8_t Kind = 0;
        TByteArray Item;
        Result = Raw->Dequeue(Kind, Item, -1) ? 1 : 0;
    });
    std::this_thread::sleep_for(milliseconds(50));
    Queue.reset();
    Consumer.join();
    EXPECT_EQ(Result, 0);
}

} // namespace
