// Catches log lines that tell a story wrongly: a broker silent after its CONNACK told as an
// "unknown error", a daemon outage told as "0 s, 1 attempt" whatever it lasted, a refused login
// with libmosquitto's sentence pasted in ("not authorised.; trying again"), and a retained
// command being cleared told as an ignored payload.
#include "tests/mqtt/BridgeFixture.h"

#include <regex>

#include "tests/support/Loopback.h"
#include "tests/support/MqttPeer.h"

namespace mqtttest {
namespace {

TEST_F(BridgeTest, ABrokerSilentAfterItsConnackIsToldAsTheKeepAliveThatWentUnanswered)
{
    TLoopbackListener Listener;
    StartBridgeAt(Listener.Port());
    brokertest::TMqttPeer Peer(Listener, LONG_WAIT);
    Peer.Connack();
    // The keep-alive is 30 s: a ping after 30 s without traffic, given up 30 s later.
    const auto Closed = Peer.WaitForClose(100s);
    ASSERT_TRUE(Closed) << BridgeErrors();
    EXPECT_GE(*Closed - Peer.AcceptedAt(), 55s);
    EXPECT_TRUE(WaitForBridgeLine("lost the broker at 127.0.0.1:" + std::to_string(Listener.Port()) +
                                  ": the broker did not answer the keep-alive ping (nothing from it for 60 s, twice "
                                  "the keep-alive); trying again"))
        << BridgeErrors();
    EXPECT_EQ(CountInErrors("unknown error"), 0u) << BridgeErrors();
}

TEST_F(BridgeTest, ADaemonOutageEndsWithItsTrueLengthAndARefusedLoginReadsAsOneSentence)
{
    StartBroker();
    StartBridgeOnline();
    auto Watcher = Subscribe({BOARD});
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "online", LONG_WAIT));
    const auto Gone = Clock::now();
    ASSERT_EQ((*Control)("restart 8000").rfind("ok", 0), 0u);
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "offline", LONG_WAIT)) << BridgeErrors();
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "online", LONG_WAIT)) << BridgeErrors();
    const auto Length = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - Gone).count();
    std::smatch Match;
    const std::string Errors = BridgeErrors();
    ASSERT_TRUE(std::regex_search(Errors, Match, std::regex("set up; online again after (\\d+) s, (\\d+) attempts?\n")))
        << Errors;
    EXPECT_GE(std::stoi(Match[1]), 7) << Match[0];
    EXPECT_LE(std::stoi(Match[1]), Length + 1) << Match[0];
    EXPECT_GE(std::stoi(Match[2]), 2) << Match[0];

    // Someone clears a retained command: no press, and no line.
    Publish(SetTopic('A'), "", {"-r"});
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(CountInErrors("ignored"), 0u) << BridgeErrors();
    EXPECT_EQ(StopBridge(), 0);

    TLoopbackListener Listener;
    StartBridgeAt(Listener.Port());
    brokertest::TMqttPeer Peer(Listener, LONG_WAIT);
    Peer.Connack(5);
    EXPECT_TRUE(WaitForBridgeLine("cannot connect to the broker at 127.0.0.1:" + std::to_string(Listener.Port()) +
                                  ": the broker refused the login: not authorised; trying again"))
        << BridgeErrors();
}

} // namespace
} // namespace mqtttest
