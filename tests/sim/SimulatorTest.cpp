// Catches framing that loses, merges or over-reads packets, and a board or switching model whose
// monoflop, debounce, cancellation or key-press decoding is wrong, all on bytes with a manual clock.
#include <gtest/gtest.h>

#include <random>

#include <deviceaccess/connection/LEConverter.h>

#include "sim/ClientSession.h"
#include "sim/Framer.h"
#include "sim/ManualEnvironment.h"
#include "sim/Simulator.h"
#include "tests/support/Packets.h"

using deviceaccess::TByteArray;

namespace {

using std::chrono::milliseconds;
// 33968 is 0x84B0, sent low byte first, so packets to and from this board begin with B0 84 00 00.
constexpr uint32_t BOARD = 33968;

// Feeds Stream in pieces of Chunk bytes, the last one shorter if need be, and stops at the first
// Feed that fails. Packets completed before the failure are still returned, and Broken tells a
// failed stream from one that ran to its end.
std::vector<TByteArray> Frame(const TByteArray& Stream, size_t Chunk, bool* Broken = nullptr)
{
    TFramer Framer;
    std::vector<TByteArray> Packets;
    bool Ok = true;
    for (size_t i = 0; i < Stream.size() && Ok; i += Chunk) {
        const size_t N = std::min(Chunk, Stream.size() - i);
        Ok = Framer.Feed(std::span(Stream.data() + i, N), [&](const TByteArray& P) { Packets.push_back(P); });
    }
    if (Broken) {
        *Broken = !Ok;
    }
    return Packets;
}

TEST(Framer, CutsPacketsByTheirLengthByteHoweverTheStreamIsSplit)
{
    // 255 is the largest size the length byte at index 4 can state.
    TByteArray Longest(255, 0xAB);
    Longest[4] = 255;
    // The first packet is the other extreme: its length byte is 8, a header with no payload.
    const std::vector<TByteArray> Packets = {{1, 2, 3, 4, 8, 6, 7, 0}, Request(2, {'a'}), Longest, Request(255, {})};
    TByteArray Stream;
    for (const auto& P : Packets) {
        Stream.insert(Stream.end(), P.begin(), P.end());
    }
    // Chunks of 1 and 3 split headers, 8 and 9 lie around the header size, and Stream.size() puts
    // every packet into one Feed, which then has to cut several from a single span.
    for (const size_t Chunk : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, size_t{254}, Stream.size()}) {
        EXPECT_EQ(Frame(Stream, Chunk), Packets) << "chunk " << Chunk;
    }
}

TEST(Framer, LengthByteBelowEightBreaksTheStreamAtOnce)
{
    for (const uint8_t Length : {0, 1, 7}) {
        TByteArray Stream = Request(2, {'a'});
        // The packet ends at its length byte. Fed one byte at a time, the framer must fail on that
        // byte without waiting for the rest of a header.
        const TByteArray Bad = {9, 9, 9, 9, Length};
        Stream.insert(Stream.end(), Bad.begin(), Bad.end());
        const TByteArray More = Request(2, {'b'});
        Stream.insert(Stream.end(), More.begin(), More.end());
        bool Broken = false;
        const auto Packets = Frame(Stream, 1, &Broken);
        EXPECT_TRUE(Broken) << int(Length);
        EXPECT_EQ(Packets, std::vector<TByteArray>{Request(2, {'a'})}) << int(Length);
    }
}

TEST(ClientSession, ArbitraryBytesOnlyEverYieldWholePackets)
{
    // The board and its clock outlive the rounds, so lines and timers set by one round meet the
    // garbage of the next. The session is new each round because a framing failure ends the old
    // one.
    TManualEnvironment Environment;
    TSimulator Simulator(BOARD, Environment);
    // A fixed seed keeps a failure repeatable.
    std::mt19937 Random(42);
    for (int Round = 0; Round < 200; ++Round) {
        TClientSession Session(Simulator, 1);
        TByteArray Out;
        bool Framed = true;
        for (int Chunk = 0; Chunk < 20 && Framed; ++Chunk) {
            TByteArray Bytes(Random() % 300);
            for (auto& B : Bytes) {
                B = static_cast<uint8_t>(Random());
            }
            // Keep some garbage addressed to the board so that its handlers see it too.
            if (Bytes.size() >= 4 && Random() % 2) {
                // This is the board's address at the start of a chunk. It acts as an address only
                // where a packet happens to begin there, hence the many rounds.
                Bytes[0] = 0xB0, Bytes[1] = 0x84, Bytes[2] = 0, Bytes[3] = 0;
            }
            Framed = Session.Feed(Bytes, Out);
            Environment.Advance(milliseconds(Random() % 200));
        }
        // Walks the answers by their own length bytes. The check for at least 8 must be an ASSERT:
        // a length of 0 would keep Pos in place and loop forever. Ending exactly at Out.size()
        // shows that the last packet is whole.
        size_t Pos = 0;
        while (Pos < Out.size()) {
            ASSERT_GE(Out.size() - Pos, 8u);
            ASSERT_GE(Out[Pos + 4], 8);
            Pos += Out[Pos + 4];
        }
        EXPECT_EQ(Pos, Out.size());
    }
}

class Board : public ::testing::Test {
protected:
    // The response payload, or the error code as a one-byte "error" marker when it is not 0.
    TByteArray Call(uint8_t FunctionID, const TByteArray& Payload)
    {
        TByteArray Out;
        Simulator.HandlePacket(1, Request(FunctionID, Payload), Out);
        EXPECT_GE(Out.size(), 8u);
        // EXPECT_GE does not leave the function, so a short answer has to return before byte 7 is
        // read.
        if (Out.size() < 8) {
            return {};
        }
        EXPECT_EQ(Out[7] >> 6, 0) << "function " << int(FunctionID);
        return TByteArray(Out.begin() + 8, Out.end());
    }

    // at(0) throws on an empty answer, which fails the test instead of reading outside the array.
    uint8_t Level(char Port) { return Call(2, {static_cast<uint8_t>(Port)}).at(0); }

    // Declared before Simulator, which is constructed with a reference to it; members are built in
    // this order and destroyed in reverse.
    TManualEnvironment Environment;
    TSimulator Simulator{BOARD, Environment};
};

TEST_F(Board, MonoflopHoldsThenFlipsBackAndReports)
{
    Call(3, {'a', 0x01, 'o', 0});
    Call(10, {'a', 0x03, 0x01, 0xE8, 0x03, 0, 0}); // a1 is an input: left alone
    EXPECT_EQ(Level('a') & 0x03, 0x03);            // a0 held high, a1 pulled up
    Environment.Advance(milliseconds(400));
    EXPECT_EQ(Call(11, {'a', 0}), (TByteArray{1, 0xE8, 0x03, 0, 0, 0x58, 0x02, 0, 0})); // 1000 ms, 600 left
    EXPECT_TRUE(Environment.Callbacks.empty());
    // 400 + 599 = 999 ms, one short of the 1000 ms period; the next step reaches it exactly.
    Environment.Advance(milliseconds(599));
    EXPECT_TRUE(Environment.Callbacks.empty());
    Environment.Advance(milliseconds(1));
    ASSERT_EQ(Environment.Callbacks.size(), 1u);
    // After the eight header bytes come the port, the mask of the lines that flipped (a0) and the
    // port's levels: 0xFE is a0 low and the other seven high.
    EXPECT_EQ(Environment.Callbacks[0], (TByteArray{0xB0, 0x84, 0, 0, 11, 12, 0, 0, 'a', 0x01, 0xFE}));
    EXPECT_EQ(Level('a') & 0x01, 0);
    // The first byte is still 1 although a0 is now low: it is the value the monoflop was started
    // with, not the present level.
    EXPECT_EQ(Call(11, {'a', 0}), (TByteArray{1, 0xE8, 0x03, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Board, WritingALineCancelsItsMonoflop)
{
    Call(3, {'b', 0x03, 'o', 0});
    Call(10, {'b', 0x03, 0x03, 100, 0, 0, 0});
    Call(13, {'b', 0x01, 0x01}); // b0 taken over; b1 still runs
    Environment.Advance(milliseconds(100));
    ASSERT_EQ(Environment.Callbacks.size(), 1u);
    EXPECT_EQ(Environment.Callbacks[0][9], 0x02);
    EXPECT_EQ(Level('b') & 0x03, 0x01);
    // A newer monoflop on the same line replaces the older one.
    Call(10, {'b', 0x01, 0x00, 100, 0, 0, 0});
    Environment.Advance(milliseconds(50));
    Call(10, {'b', 0x01, 0x00, 100, 0, 0, 0});
    Environment.Advance(milliseconds(60));
    EXPECT_EQ(Environment.Callbacks.size(), 1u);
    Environment.Advance(milliseconds(40));
    EXPECT_EQ(Environment.Callbacks.size(), 2u);
    EXPECT_EQ(Environment.PendingTimers(), 0u);
    EXPECT_EQ(Level('b') & 0x03, 0x01);

    // A later request's monoflop on another line leaves the first one running to its own end.
    Call(10, {'b', 0x02, 0x02, 0xE8, 0x03, 0, 0}); // b1 high for 1000 ms
    Call(10, {'b', 0x01, 0x00, 100, 0, 0, 0});     // b0 low for 100 ms
    Environment.Advance(milliseconds(150));
    EXPECT_EQ(Level('b') & 0x03, 0x03);
    Environment.Advance(milliseconds(850));
    EXPECT_EQ(Level('b') & 0x03, 0x01);
    EXPECT_EQ(Environment.Callbacks.size(), 4u);

    // Replaced monoflops leave no timer behind: a line holds one at most, for as long as 49 days.
    for (int i = 0; i < 1000; ++i) {
        Call(10, {'b', 0x03, 0x03, 0xFF, 0xFF, 0xFF, 0xFF});
    }
    EXPECT_EQ(Environment.PendingTimers(), 2u);
    Call(13, {'b', 0x03, 0x00});
    EXPECT_EQ(Environment.PendingTimers(), 0u);
}

TEST_F(Board, InterruptWaitsOutTheDebouncePeriodAndIgnoresBounces)
{
    Call(7, {'b', 0x05});
    Call(3, {'b', 0x04, 'o', 1}); // b2 becomes an output: its interrupt bit no longer counts
    // The debounce period is 100 ms, low byte first; the 99 + 1 ms steps below depend on it.
    EXPECT_EQ(Call(6, {}), (TByteArray{100, 0, 0, 0}));
    Simulator.Board().SetInputLevels(1, 0x02, 0x00); // b1 has no interrupt
    Environment.Advance(milliseconds(500));
    EXPECT_TRUE(Environment.Callbacks.empty());

    Simulator.Board().SetInputLevels(1, 0x01, 0x00);
    Environment.Advance(milliseconds(99));
    EXPECT_TRUE(Environment.Callbacks.empty());
    Environment.Advance(milliseconds(1));
    ASSERT_EQ(Environment.Callbacks.size(), 1u);
    // 0xFC has b0 and b1 low, both set above, and b2 high as an output.
    EXPECT_EQ(Environment.Callbacks[0], (TByteArray{0xB0, 0x84, 0, 0, 11, 9, 0, 0, 'b', 0x01, 0xFC}));

    Simulator.Board().SetInputLevels(1, 0x01, 0x01);
    Environment.Advance(milliseconds(30));
    Simulator.Board().SetInputLevels(1, 0x01, 0x00); // back before the period ends: a bounce
    Environment.Advance(milliseconds(200));
    EXPECT_EQ(Environment.Callbacks.size(), 1u);
}

TEST(SwitchingHardware, DecodesPressesOnRelease)
{
    using TClock = TSwitchingHardware::TClock;
    TSwitchingHardware Hardware;
    const TClock::time_point T0{};
    EXPECT_FALSE(Hardware.Update(0x04, 0x00, T0));
    // Hold counts from here, when socket and action lines are first held together, so the release
    // at 301 ms gives 300 and not 301.
    EXPECT_FALSE(Hardware.Update(0x04, 0x02, T0 + milliseconds(1))); // C with On: the press starts
    EXPECT_FALSE(Hardware.Update(0x04, 0x02, T0 + milliseconds(100)));
    // Releasing the socket line alone ends the press; letting go of On afterwards must not report
    // a second one.
    const auto Press = Hardware.Update(0x00, 0x02, T0 + milliseconds(301));
    ASSERT_TRUE(Press);
    EXPECT_EQ(Press->SocketLetters(), "C");
    EXPECT_EQ(Press->ActionName(), "On");
    EXPECT_EQ(Press->Hold, milliseconds(300));
    EXPECT_EQ(Hardware.Sockets(), (std::array<bool, 4>{false, false, true, false}));
    EXPECT_FALSE(Hardware.Update(0x00, 0x00, T0 + milliseconds(302)));

    EXPECT_FALSE(Hardware.Update(0x05, 0x03, T0 + milliseconds(400))); // A and C with both actions
    // On and Off together are still reported as a press, but it is not applied and the sockets
    // keep their state.
    const auto Both = Hardware.Update(0x05, 0x00, T0 + milliseconds(500));
    ASSERT_TRUE(Both);
    EXPECT_FALSE(Both->Applied());
    EXPECT_EQ(Hardware.Sockets(), (std::array<bool, 4>{false, false, true, false}));

    EXPECT_FALSE(Hardware.Update(0x0C, 0x01, T0 + milliseconds(600))); // C and D Off
    ASSERT_TRUE(Hardware.Update(0x00, 0x00, T0 + milliseconds(900)));
    EXPECT_EQ(Hardware.Sockets(), (std::array<bool, 4>{false, false, false, false}));
    EXPECT_EQ(Hardware.Describe(), "A off  B off  C off  D off");
}

} // namespace
