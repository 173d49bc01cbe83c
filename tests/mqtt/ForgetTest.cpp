// plonder-mqtt --forget against a real mosquitto: it must leave nothing retained for the board
// (configs, states, availability, whatever else below its topics), touch no other board's or
// device's messages, refuse while a bridge serves the board, and fail, naming why, when the broker
// does not let it look.

#include "tests/mqtt/BridgeFixture.h"

#include <set>

namespace mqtttest {
namespace {

// What the broker retains below the two prefixes now: the topics.
std::set<std::string> RetainedTopics(uint16_t Port)
{
    TSubscriber Watcher(Port, {"plonder/#", "homeassistant/#"});
    std::set<std::string> Topics;
    while (const auto Message = Watcher.Next(QUIET)) {
        if (Message->Retained) {
            Topics.insert(Message->Topic);
        }
    }
    return Topics;
}

bool IsTheBoards(const std::string& Topic)
{
    return Topic.rfind("plonder/b6E/", 0) == 0 || Topic.find("/plonder_b6E_") != std::string::npos;
}

class ForgetTest : public BridgeTest {
protected:
    TRunResult Forget()
    {
        return RunToEnd({MQTT_PATH, "--forget", "--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(Broker->Port())},
                        LONG_WAIT);
    }
};

TEST_F(ForgetTest, LeavesNothingRetainedForTheBoardAndKeepsEveryoneElses)
{
    StartBroker();
    StartBridgeOnline();
    auto States = Subscribe({StateTopic('C')});
    Publish(SetTopic('C'), "ON");
    ASSERT_TRUE(States->WaitFor(StateTopic('C'), "ON", LONG_WAIT)) << BridgeErrors();
    // Someone else's messages beside the board's, and one of the board's that no bridge wrote.
    const std::vector<std::pair<std::string, std::string>> Others = {
        {"plonder/b6Ex/availability", "online"},
        {"plonder/2xY/availability", "online"},
        {"homeassistant/switch/plonder_2xY_a/config", "{}"},
        {"homeassistant/switch/plonder_b6Ex_a/config", "{}"},
        {"homeassistant/light/kitchen/config", "{}"},
    };
    for (const auto& [Topic, Payload] : Others) {
        Publish(Topic, Payload, {"-r"});
    }
    Publish("plonder/b6E/left/by/hand", "x", {"-r"});

    const TRunResult Refused = Forget();
    EXPECT_EQ(Refused.Exit, 1) << Refused.Errors;
    EXPECT_NE(Refused.Errors.find("plonder/b6E/availability says online"), std::string::npos) << Refused.Errors;
    const std::set<std::string> Before = RetainedTopics(Broker->Port());
    EXPECT_TRUE(Before.count("homeassistant/switch/plonder_b6E_a/config")) << "a refused --forget cleared something";

    ASSERT_EQ(StopBridge(), 0);
    const TRunResult Cleared = Forget();
    ASSERT_EQ(Cleared.Exit, 0) << Cleared.Errors;
    std::set<std::string> Expected;
    for (const auto& Topic : Before) {
        if (IsTheBoards(Topic)) {
            Expected.insert(Topic);
        }
    }
    for (const std::string Topic : {"plonder/b6E/availability", "plonder/b6E/socket/C/state", "plonder/b6E/left/by/hand",
                                    "homeassistant/switch/plonder_b6E_a/config",
                                    "homeassistant/switch/plonder_b6E_d/config"}) {
        EXPECT_TRUE(Expected.count(Topic)) << Topic << " was not retained before";
    }
    // Standard output names each topic cleared, one a line.
    std::set<std::string> Named;
    for (size_t At = 0; At < Cleared.Output.size();) {
        const size_t End = Cleared.Output.find('\n', At);
        Named.insert(Cleared.Output.substr(At, End - At));
        At = End == std::string::npos ? Cleared.Output.size() : End + 1;
    }
    EXPECT_EQ(Named, Expected) << Cleared.Output;

    std::set<std::string> Left;
    for (const auto& Topic : RetainedTopics(Broker->Port())) {
        EXPECT_FALSE(IsTheBoards(Topic)) << Topic << " is still retained";
        Left.insert(Topic);
    }
    for (const auto& Other : Others) {
        EXPECT_TRUE(Left.count(Other.first)) << "--forget cleared " << Other.first << ", which is not the board's";
    }

    // Nothing left: a second one clears nothing and says so.
    const TRunResult Again = Forget();
    EXPECT_EQ(Again.Exit, 0) << Again.Errors;
    EXPECT_EQ(Again.Output, "");
    EXPECT_NE(Again.Errors.find("kept nothing retained for the board b6E"), std::string::npos) << Again.Errors;
}

TEST_F(ForgetTest, ARefusedSubscriptionFailsNamingIt)
{
    TBrokerSettings Settings;
    Settings.RefusedSubscriptions = {"homeassistant/#"};
    StartBroker(Settings);
    const TRunResult Result = Forget();
    EXPECT_EQ(Result.Exit, 1) << Result.Errors;
    EXPECT_NE(Result.Errors.find("refused the subscription to homeassistant/#"), std::string::npos) << Result.Errors;
}

} // namespace
} // namespace mqtttest
