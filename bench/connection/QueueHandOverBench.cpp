// Hand-over of one item from a producer thread to a consumer blocked in Dequeue, next to the
// same hand-over through a plain std::mutex + std::condition_variable queue, in one run.
// Reported as ns per item (the ns_per_item counter); the closing ratio line compares the two.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bench/RatioReporter.h"

#include <deviceaccess/connection/BlockingQueue.h>

using deviceaccess::TByteArray;
using deviceaccess::detail::TBlockingQueue;

namespace {

// Both benchmarks run the same loop: a producer thread enqueues this many small packets while the
// benchmark thread takes them out, and the time covers both. The producer and consumer counts must
// stay equal, since a consumer asking for one more item would block. The medians then feed the
// closing ratio.
constexpr int Items = 200000;

class PlainQueue {
public:
    void Enqueue(uint8_t Kind, TByteArray Item)
    {
        {
            std::lock_guard Lock(Mutex);
            Entries.emplace_back(Kind, std::move(Item));
        }
        // Notified after the lock is released, so the woken consumer does not run straight into a
        // held mutex.
        Ready.notify_one();
    }
    void Dequeue(uint8_t& Kind, TByteArray& Item)
    {
        std::unique_lock Lock(Mutex);
        // The predicate covers an item queued before the wait began, as well as spurious wake-ups.
        Ready.wait(Lock, [this] { return !Entries.empty(); });
        Kind = Entries.front().first;
        Item = std::move(Entries.front().second);
        Entries.pop_front();
    }

private:
    std::mutex Mutex;
    std::condition_variable Ready;
    std::deque<std::pair<uint8_t, TByteArray>> Entries;
};

// TakeOne hides the different Dequeue signatures, so both queues run through identical code.
template <typename Queue, typename Take>
void HandOver(benchmark::State& State, Take TakeOne)
{
    for (auto _ : State) {
        Queue Q;
        std::thread Producer([&Q] {
            for (int i = 0; i < Items; ++i) {
                Q.Enqueue(3, TByteArray(12, static_cast<uint8_t>(i)));
            }
        });
        for (int i = 0; i < Items; ++i) {
            TakeOne(Q);
        }
        // The producer uses Q by reference, so it must end before Q is destroyed.
        Producer.join();
    }
    State.SetItemsProcessed(State.iterations() * Items);
    // Rate, then inverted, gives seconds per item: 200000 items in 0.02 s are 1e7 per second, so
    // 1e-7 s, or 100 ns.
    State.counters["ns_per_item"] = benchmark::Counter(static_cast<double>(State.iterations() * Items),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BlockingQueueHandOver(benchmark::State& State)
{
    HandOver<TBlockingQueue>(State, [](TBlockingQueue& Q) {
        uint8_t Kind = 0;
        TByteArray Item;
        if (!Q.Dequeue(Kind, Item, -1) || Item.size() != 12) {
            std::abort();
        }
    });
}

void BM_PlainMutexCondvarHandOver(benchmark::State& State)
{
    HandOver<PlainQueue>(State, [](PlainQueue& Q) {
        uint8_t Kind = 0;
        TByteArray Item;
        Q.Dequeue(Kind, Item);
        if (Item.size() != 12) {
            std::abort();
        }
    });
}

// Wall-clock time counts the spells in which the consumer sleeps, which its CPU time would miss.
BENCHMARK(BM_BlockingQueueHandOver)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainMutexCondvarHandOver)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    // The names must match the registered functions, or the ratio prints as 0.00; the target is
    // only printed and does not affect the exit code.
    return RunWithRatios(argc, argv, {{"BM_BlockingQueueHandOver", "BM_PlainMutexCondvarHandOver"}}, 1.0);
}
