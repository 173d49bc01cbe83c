// Catches a watch stream that misses, reorders or misreports a press, a watcher that disturbs
// the other control clients, and a watcher that does not read making the daemon grow.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/SimProcess.h"

using deviceaccess::TByteArray;

namespace {

using namespace simtest;
using nlohmann::json;

// AddressSanitizer keeps freed blocks in quarantine and adds shadow memory for them.
#if defined(__SANITIZE_ADDRESS__)
constexpr long RESIDENT_GROWTH_KIB = 64 * 1024;
#else
constexpr long RESIDENT_GROWTH_KIB = 8 * 1024;
#endif

json Event(TControl& Watch)
{
    const std::string Line = Watch.NextLine(ANSWER_TIMEOUT);
    json Parsed = json::parse(Line, nullptr, false);
    EXPECT_FALSE(Parsed.is_discarded()) << Line;
    EXPECT_TRUE(Parsed.contains("t_ms")) << Line;
    Parsed.erase("t_ms");
    return Parsed;
}

TEST(Watch, StreamsAPressLineByLineAndLeavesOtherControlClientsServed)
{
    TSimProcess Sim;
    TControl Control(Sim.ControlPort);
    TControl Watch(Sim.ControlPort);
    EXPECT_EQ(Watch("watch extra"), "fail watch: takes no arguments");
    const std::string Answer = Watch("watch");
    ASSERT_EQ(Answer.rfind("ok ", 0), 0u) << Answer;
    const json Snapshot = json::parse(Answer.substr(3));
    EXPECT_EQ(Snapshot["sockets"], json({{"A", false}, {"B", false}, {"C", false}, {"D", false}}));
    EXPECT_EQ(Snapshot["lines"].size(), 16u);
    EXPECT_EQ(Snapshot["lines"]["a2"], false);
    EXPECT_EQ(Snapshot["clients"], 0);

    {
        TClient Panel(Sim.Port);
        EXPECT_EQ(Event(Watch), json({{"event", "connect"}, {"client", 1}}));
        ASSERT_TRUE(
            Panel.Send(Concat({Request(3, {'a', 0x04, 'o', 1}, false, 1), Request(3, {'b', 0x02, 'o', 1}, false, 2)})));
        EXPECT_EQ(Event(Watch), json({{"event", "line"}, {"line", "a2"}, {"held", true}}));
        EXPECT_EQ(Event(Watch), json({{"event", "line"}, {"line", "b1"}, {"held", true}}));
        // The watcher is there, and the plain commands go on beside it.
        const std::string State = Control("state");
        ASSERT_EQ(State.rfind("ok ", 0), 0u) << State;
        EXPECT_EQ(json::parse(State.substr(3))["watchers"], 1);
        std::this_thread::sleep_for(milliseconds(300));
        ASSERT_TRUE(
            Panel.Send(Concat({Request(3, {'a', 0x04, 'o', 0}, false, 3), Request(3, {'b', 0x02, 'o', 0}, false, 4)})));
        EXPECT_EQ(Event(Watch), json({{"event", "line"}, {"line", "a2"}, {"held", false}}));
        json Press = Event(Watch);
        EXPECT_GE(Press.value("hold_ms", 0), 300);
        EXPECT_LT(Press.value("hold_ms", 0), 5000);
        Press.erase("hold_ms");
        EXPECT_EQ(Press, json({{"event", "press"}, {"sockets", "C"}, {"action", "On"}, {"applied", true}}));
        EXPECT_EQ(Event(Watch), json({{"event", "socket"}, {"socket", "C"}, {"on", true}}));
        EXPECT_EQ(Event(Watch), json({{"event", "line"}, {"line", "b1"}, {"held", false}}));
    }
    EXPECT_EQ(Event(Watch), json({{"event", "disconnect"}, {"client", 1}, {"reason", "closed by client"}}));

    // A watcher started now sees the state the press left.
    TControl Late(Sim.ControlPort);
    const std::string LateAnswer = Late("watch");
    ASSERT_EQ(LateAnswer.rfind("ok ", 0), 0u) << LateAnswer;
    EXPECT_EQ(json::parse(LateAnswer.substr(3))["sockets"]["C"], true);
    EXPECT_EQ(Sim.Stop(), 0);
}

TEST(Watch, AWatcherThatNeverReadsIsDroppedWhileTheDaemonsMemoryStaysFlat)
{
    TSimProcess Sim;
    TControl Control(Sim.ControlPort);
    TControl Sleeper(Sim.ControlPort);
    ASSERT_EQ(Sleeper("watch").rfind("ok ", 0), 0u); // and never reads again
    TClient Panel(Sim.Port);
    ASSERT_TRUE(Panel.Send(Request(3, {'a', 0xFF, 'o', 0}, false)));

    // Each request flips all eight lines of port a: eight events of about 50 bytes each.
    TByteArray Batch;
    for (int i = 0; i < 500; ++i) {
        const TByteArray Flip = Request(1, {'a', static_cast<uint8_t>(i % 2 ? 0x00 : 0xFF)}, false);
        Batch.insert(Batch.end(), Flip.begin(), Flip.end());
    }
    const long Before = Sim.ResidentKiB();
    int Batches = 0;
    for (; Batches < 1000; ++Batches) { // up to 200 MB of events
        ASSERT_TRUE(Panel.Send(Batch));
        const std::string State = Control("state");
        ASSERT_EQ(State.rfind("ok ", 0), 0u) << "the other control client went unserved: " << State;
        if (json::parse(State.substr(3))["watchers"] == 0) {
            break;
        }
    }
    EXPECT_LT(Batches, 1000) << "the watcher that does not read was never dropped";
    for (int i = 0; i < 30; ++i) { // what a watcher kept on would be sent next: 6 MB
        ASSERT_TRUE(Panel.Send(Batch));
    }
    // The answer comes once every flip before it is handled.
    ASSERT_TRUE(Panel.Send(Request(2, {'a'}, true, 3)));
    EXPECT_TRUE(Panel.Receive(milliseconds(60000)).has_value());
    const long After = Sim.ResidentKiB();
    std::printf("watcher dropped after %d batches of 500 requests; daemon resident %ld KiB before, %ld KiB after\n",
                Batches, Before, After);
    EXPECT_LT(After - Before, RESIDENT_GROWTH_KIB);
    EXPECT_EQ(Sleeper.NextLine(milliseconds(0)).rfind("{", 0), 0u); // it was sent events before
    EXPECT_EQ(Sim.Stop(), 0);
}

} // namespace
