// Catches an `after` command that fires one request early or late, counts the keep-alive probe,
// lets requests through that a client sent after the fault in the same read, loses the answer to
// the request it follows, fires twice, or accepts what it cannot run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/SimProcess.h"

using deviceaccess::TByteArray;

namespace {

using namespace simtest;
using nlohmann::json;

json State(TControl& Control)
{
    const std::string Answer = Control("state");
    EXPECT_EQ(Answer.rfind("ok ", 0), 0u) << Answer;
    return json::parse(Answer.substr(3));
}

// GetPort ('a'), answered with the port's value.
TByteArray GetPortA(uint8_t Sequence)
{
    return Request(2, {'a'}, true, Sequence);
}

TEST(After, RunsOnceRightAfterTheNthRequestAndStopsTheRestOfThatRead)
{
    TSimProcess Sim;
    TControl Control(Sim.ControlPort);
    TClient Client(Sim.Port);
    ASSERT_EQ(Control("after 3 drop graceful"), "ok");
    EXPECT_EQ(State(Control)["after"], json({{"requests", 3}, {"command", "drop graceful"}}));

    // A probe (function 128, UID 0) does not count; the third request is the one that drives a1
    // true, and the fourth, in the same write, never reaches the board.
    const TByteArray Probe = TPacket(128).UID(0);
    ASSERT_TRUE(Client.Send(Concat({GetPortA(1), Probe, GetPortA(2)})));
    ASSERT_TRUE(Client.Receive().has_value());
    ASSERT_TRUE(Client.Receive().has_value());
    ASSERT_TRUE(
        Client.Send(Concat({Request(3, {'a', 0x02, 'o', 1}, true, 3), Request(3, {'b', 0x02, 'o', 1}, false, 4)})));
    // The answer to the third request comes before the end.
    const auto Answer = Client.Receive();
    ASSERT_TRUE(Answer.has_value());
    EXPECT_EQ((*Answer)[6] >> 4, 3);
    EXPECT_NE(Client.WaitForClose(), "");

    const json Now = State(Control);
    // Only a1 was made an output (direction bit 0); b1 is still an input.
    EXPECT_EQ(Now["ports"]["a"]["direction"].get<int>() & 0x0F, 0x0D);
    EXPECT_EQ(Now["ports"]["b"]["direction"].get<int>() & 0x03, 0x03) << "the request after the fault was handled";
    EXPECT_EQ(Now["clients"], 0);
    EXPECT_EQ(Now["after"], json({{"requests", 0}, {"command", ""}}));

    // Once only: the next client is served on.
    TClient Next(Sim.Port);
    for (uint8_t Sequence = 1; Sequence <= 4; ++Sequence) {
        ASSERT_TRUE(Next.Send(GetPortA(Sequence)));
        ASSERT_TRUE(Next.Receive().has_value()) << int(Sequence);
    }
}

TEST(After, RefusesWhatItCannotRunAndCanBeDisarmed)
{
    TSimProcess Sim;
    TControl Control(Sim.ControlPort);
    const std::pair<const char*, const char*> Refused[] = {
        {"after", "fail after: usage: after N COMMAND... | after off"},
        {"after 3", "fail after: usage: after N COMMAND... | after off"},
        {"after 0 drop reset", "fail after: '0' is not a number from 1 to 1000000000"},
        {"after x drop reset", "fail after: 'x' is not a number from 1 to 1000000000"},
        {"after 1 after 1 drop reset", "fail after: cannot run after later"},
        {"after 1 watch", "fail after: cannot run watch later"},
    };
    for (const auto& [Command, Answer] : Refused) {
        EXPECT_EQ(Control(Command), Answer);
    }
    EXPECT_EQ(State(Control)["after"]["requests"], 0);

    ASSERT_EQ(Control("after 1 drop reset"), "ok");
    ASSERT_EQ(Control("after off"), "ok");
    TClient Client(Sim.Port);
    ASSERT_TRUE(Client.Send(GetPortA(1)));
    EXPECT_TRUE(Client.Receive().has_value());
    EXPECT_EQ(State(Control)["clients"], 1);
}

} // namespace
