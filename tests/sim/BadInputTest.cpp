// Catches a daemon that crashes, stalls the other clients, keeps a client whose stream cannot be
// framed, or grows without bound on garbage or on a client that does not read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "tests/support/SimProcess.h"

using deviceaccess::TByteArray;

namespace {

using namespace simtest;

bool Served(TClient& Client, uint8_t Sequence = 1, milliseconds Timeout = ANSWER_TIMEOUT)
{
    if (!Client.Send(Request(2, {'a'}, true, Sequence))) {
        return false;
    }
    const auto Answer = Client.Receive(Timeout);
    return Answer && Answer->size() == 9 && (*Answer)[6] == (Sequence << 4 | 0x08);
}

class BadInput : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(Sim.Stop(), 0) << "vexasim did not exit cleanly"; }
    TSimProcess Sim;
};

TEST_F(BadInput, AClientThatCannotBeFramedIsDroppedAloneAndOthersGoOn)
{
    std::mt19937 Random(7);
    TByteArray Noise(64 * 1024);
    for (auto& B : Noise) {
        B = static_cast<uint8_t>(Random());
    }
    const std::pair<const char*, TByteArray> Cases[] = {
        {"length byte below 8", {0xB0, 0x84, 0x00, 0x00, 0x07, 0x02, 0x18, 0x00}},
        {"length byte 0 after a good packet", Concat({Request(2, {'a'}, false), {1, 2, 3, 4, 0}})},
        {"random garbage", Noise},
    };
    TClient Good(Sim.Port);
    uint8_t Sequence = 1;
    for (const auto& [Name, Bytes] : Cases) {
        TClient Bad(Sim.Port);
        Bad.Send(Bytes);
        EXPECT_NE(Bad.WaitForClose(), "open") << Name;
        EXPECT_TRUE(Served(Good, Sequence++)) << Name;
    }
}

TEST_F(BadInput, HalfAPacketThenGoneLeavesTheOthersServed)
{
    TClient Good(Sim.Port);
    for (const size_t Cut : {size_t{3}, size_t{5}, size_t{11}}) {
        TClient Gone(Sim.Port);
        const TByteArray Full = Request(3, {'a', 0x04, 'o', 1}, true);
        Gone.Send(TByteArray(Full.begin(), Full.begin() + static_cast<std::ptrdiff_t>(Cut)));
    }
    EXPECT_TRUE(Served(Good));
    // None of the halves was taken as a request.
    EXPECT_EQ(Good.Send(Request(4, {'a'}, true, 2)), true);
    EXPECT_EQ(Good.Receive(), Concat({{0xB0, 0x84, 0, 0, 10, 4, 0x28, 0}, {0xFF, 0xFF}}));
}

// Hostile clients that send without end and read nothing, each followed by a request on the same
// stream whose answer shows that all of it was handled; the daemon's resident memory must not
// follow. AddressSanitizer holds freed blocks back and pads every allocation: room for that.
TEST_F(BadInput, MemoryStaysFlatWhateverAClientStreams)
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr long SANITIZER_ROOM_KIB = 40 * 1024;
#else
    constexpr long SANITIZER_ROOM_KIB = 0;
#endif
    // 255-byte packets to UID 4294967295, which no board has: nothing drops the client, so every
    // byte goes through framing and handling. Whole packets, so that a request can follow.
    const TByteArray Garbage(255 * 4112, 0xFF);
    // Monoflops of 2^32-1 ms on a0 without a response: nothing ever makes the daemon pause
    // reading, and each one replaces the last.
    TByteArray Monoflops;
    for (int i = 0; i < 10'000; ++i) {
        const TByteArray One = Request(10, {'a', 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, false);
        Monoflops.insert(Monoflops.end(), One.begin(), One.end());
    }
    const struct {
        const char* Name;
        TByteArray Setup;
        const TByteArray& Chunk;
        int Chunks;
        long BoundKiB;
    } Cases[] = {
        {"100 MB of garbage", {}, Garbage, 100, 8 * 1024},
        {"200,000 monoflops on one line", Request(3, {'a', 0x01, 'o', 0}, false), Monoflops, 20, 8 * 1024},
    };
    TClient Good(Sim.Port);
    ASSERT_TRUE(Served(Good));
    for (const auto& Case : Cases) {
        TClient Hostile(Sim.Port);
        ASSERT_TRUE(Hostile.Send(Case.Setup)) << Case.Name;
        const long Before = Sim.ResidentKiB();
        const auto Start = Clock::now();
        for (int i = 0; i < Case.Chunks; ++i) {
            ASSERT_TRUE(Hostile.Send(Case.Chunk)) << Case.Name << ": dropped after " << i << " chunks";
        }
        EXPECT_TRUE(Served(Hostile, 5, milliseconds(60000))) << Case.Name; // after all it sent
        const long After = Sim.ResidentKiB();
        const auto Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
        std::printf("%s in %.2f s; daemon resident %ld KiB before, %ld KiB after\n", Case.Name, Seconds, Before, After);
        EXPECT_LT(After - Before, Case.BoundKiB + SANITIZER_ROOM_KIB) << Case.Name;
        EXPECT_TRUE(Served(Good, 2)) << Case.Name;
    }
    EXPECT_TRUE(Sim.Alive());
}

TEST_F(BadInput, AClientThatDoesNotReadIsDroppedBeforeItsOutputGrowsUnbounded)
{
    TControl Control(Sim.ControlPort);
    TClient Sleeper(Sim.Port);                                         // never reads
    const std::string Line = "inject " + std::string(200 * 1024, 'e'); // 100 KiB of 0xEE per command
    const long Before = Sim.ResidentKiB();
    int Injected = 0;
    for (; Injected < 400; ++Injected) {
        const std::string Answer = Control(Line);
        if (Answer == "ok injected 102400 bytes to 0 clients") {
            break;
        }
        ASSERT_EQ(Answer, "ok injected 102400 bytes to 1 clients");
    }
    EXPECT_LT(Injected, 400) << "the client that does not read was never dropped";
    EXPECT_NE(Sleeper.WaitForClose(milliseconds(10000)), "open");
    EXPECT_LT(Sim.ResidentKiB() - Before, 3 * 8 * 1024);
    TClient Fresh(Sim.Port);
    EXPECT_TRUE(Served(Fresh));
}

// Each client that does not read stays under its own limit, yet together they would hold many
// times that; the daemon drops the one holding most until all fit its total, and a client that
// reads along is never the one.
TEST_F(BadInput, ClientsThatDoNotReadShareOneOutputBudgetAndOneThatReadsStays)
{
    TControl Control(Sim.ControlPort);
    std::vector<std::unique_ptr<TClient>> Sleepers;
    for (int i = 0; i < 16; ++i) {
        Sleepers.push_back(std::make_unique<TClient>(Sim.Port));
    }
    TClient Reader(Sim.Port);
    ASSERT_TRUE(Served(Reader));
    std::atomic<bool> Done{false};
    std::thread Reading([&] {
        while (!Done && Reader.Open()) {
            Reader.ReceiveAvailable(milliseconds(50));
        }
    });
    const std::string Line = "inject " + std::string(200 * 1024, 'e'); // 100 KiB of 0xEE per command
    const long Before = Sim.ResidentKiB();
    std::string Answer;
    for (int Injected = 0; Injected < 4000 && Answer != "ok injected 102400 bytes to 1 clients"; ++Injected) {
        Answer = Control(Line);
    }
    Done = true;
    Reading.join();
    const long Peak = Sim.PeakResidentKiB();
    std::printf("daemon resident %ld KiB before, %ld KiB at the peak\n", Before, Peak);
    EXPECT_EQ(Answer, "ok injected 102400 bytes to 1 clients") << "the clients that do not read were not dropped";
    EXPECT_TRUE(Reader.Open());
    // 32 MiB of output in all, with room for the copies a growing buffer makes and for
    // AddressSanitizer's quarantine; without the total, 16 clients take over 128 MiB.
    // ThreadSanitizer's shadow of every byte counts as resident too: about five times as much.
#if defined(__SANITIZE_THREAD__)
    constexpr long SHADOW_FACTOR = 5;
#else
    constexpr long SHADOW_FACTOR = 1;
#endif
    EXPECT_LT(Peak - Before, SHADOW_FACTOR * 72 * 1024);
    for (const auto& Sleeper : Sleepers) {
        EXPECT_EQ(Sleeper->WaitForClose(milliseconds(10000)), "reset");
    }
    TClient Fresh(Sim.Port);
    EXPECT_TRUE(Served(Fresh));
}

} // namespace
