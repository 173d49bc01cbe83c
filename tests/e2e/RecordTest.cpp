// Catches a program that does not see the presses of the others on this machine: the window's
// click missing from the bridge's state topic or from plonder-switch --status, plonder-switch's
// press missing from Home Assistant's state topic, the bridge's own press missing from --status,
// a press cut short still shown as the state it asked for, and a bridge that starts without the
// recorded states. The programs are the shipped ones against vexasim and a real mosquitto; the
// board's presses are read from vexasim's watch stream, the states from the broker and from
// plonder-switch's output.
#include "tests/e2e/PressFaultFixture.h"
#include "tests/support/Broker.h"
#include "tests/support/ScratchDirectory.h"

#include <gmock/gmock.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

using namespace pressfault;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// The requirement: another program's press reaches Home Assistant within 1 s of its end.
constexpr std::chrono::milliseconds SEEN_WITHIN{1000};

class RecordTest : public TPressFaultSession {
protected:
    // plonder-switch --status (with Extra) against this daemon: its output and status.
    TRunResult Status(const std::vector<std::string>& Extra = {})
    {
        std::vector<std::string> Args = {ProgramPath("PLONDER_TEST_SWITCH", SWITCH_PATH), "--port",
                                         std::to_string(Daemon->Port), "--status"};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        return RunToEnd(Args, 30s);
    }
};

// The bridge on this daemon and a broker of its own; its log goes to a file.
class TBridge {
public:
    explicit TBridge(uint16_t DaemonPort)
        : Scratch("record-bridge"), Broker(Scratch.Path), Errors(Scratch.Path + "/bridge.err"), DaemonPort(DaemonPort)
    {
    }

    // Starts the bridge, with a subscriber that was there first.
    void Start()
    {
        States = std::make_unique<brokertest::TSubscriber>(
            Broker.Port(), std::vector<std::string>{"plonder/b6E/availability", "plonder/b6E/socket/+/state",
                                                    "plonder/b6E/socket/+/press"});
        Bridge = std::make_unique<TChildProcess>(
            std::vector<std::string>{ProgramPath("PLONDER_TEST_MQTT", MQTT_PATH), "--port", std::to_string(DaemonPort),
                                     "--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(Broker.Port())},
            TChildOptions().Errors(TErrors::File, Errors));
    }
    int Stop() { return Bridge->Stop(SIGTERM); }

    bool Online() { return States->WaitFor("plonder/b6E/availability", "online", 60s).has_value(); }
    std::optional<brokertest::TMessage> State(char Socket, const std::string& Payload,
                                              std::chrono::milliseconds Timeout = 20s)
    {
        return States->WaitFor(std::string("plonder/b6E/socket/") + Socket + "/state", Payload, Timeout);
    }
    std::string Log() const
    {
        std::ifstream In(Errors);
        return std::string(std::istreambuf_iterator<char>(In), {});
    }
    void Command(char Socket, const std::string& Payload)
    {
        brokertest::Publish(Broker.Port(), std::string("plonder/b6E/socket/") + Socket + "/set", Payload);
    }

    TScratchDirectory Scratch;
    brokertest::TBroker Broker;
    const std::string Errors;
    const uint16_t DaemonPort;
    std::unique_ptr<TChildProcess> Bridge;
    std::unique_ptr<brokertest::TSubscriber> States;
};

// Each program's press is seen by each other, within 1 s of its end on the board: the window's
// click by the bridge and by --status, plonder-switch's by the bridge, the bridge's by --status;
// a press cut short makes the state unknown for both readers.
TEST_F(RecordTest, EveryProgramsPressIsSeenByEveryOtherWithinASecond)
{
    TBridge Bridge(Daemon->Port);
    Bridge.Start();
    ASSERT_TRUE(Bridge.Online()) << Bridge.Log();
    StartWindow();

    // The window's click.
    ClickButton("C On");
    ASSERT_EQ(Watch->NextPress(), "C On");
    auto Ended = Clock::now();
    ASSERT_TRUE(Bridge.State('C', "ON").has_value()) << Bridge.Log();
    EXPECT_LT(Clock::now() - Ended, SEEN_WITHIN);
    TRunResult Shown = Status();
    EXPECT_EQ(Shown.Exit, 0) << Shown.Errors;
    EXPECT_THAT(Shown.Output, ContainsRegex("C  on   since [0-9:]+  by Plonder\n")) << Shown.Output;
    EXPECT_THAT(Shown.Output, HasSubstr("A  unknown\n"));

    // plonder-switch's press, with the program in the last press's attributes.
    ASSERT_EQ(RunSwitch({"d", "on"}), 0);
    ASSERT_EQ(Watch->NextPress(), "D On");
    Ended = Clock::now();
    ASSERT_TRUE(Bridge.State('D', "ON").has_value()) << Bridge.Log();
    EXPECT_LT(Clock::now() - Ended, SEEN_WITHIN);
    const auto Attributes = Bridge.States->WaitFor("plonder/b6E/socket/D/press", std::nullopt, 5s);
    ASSERT_TRUE(Attributes.has_value()) << Bridge.Log();
    const auto Press = nlohmann::json::parse(Attributes->Payload);
    EXPECT_EQ(Press["program"], "plonder-switch") << Attributes->Payload;
    EXPECT_EQ(Press["action"], "ON");
    EXPECT_EQ(Press["result"], "done");

    // The bridge's press, in --status and its JSON.
    Bridge.Command('B', "ON");
    ASSERT_EQ(Watch->NextPress(), "B On");
    ASSERT_TRUE(Bridge.State('B', "ON").has_value()) << Bridge.Log();
    Shown = Status();
    EXPECT_THAT(Shown.Output, ContainsRegex("B  on   since [0-9:]+  by plonder-mqtt\n")) << Shown.Output;
    EXPECT_THAT(Shown.Output, ContainsRegex("D  on   since [0-9:]+  by plonder-switch\n")) << Shown.Output;
    Shown = Status({"--json"});
    ASSERT_EQ(Shown.Exit, 0) << Shown.Errors;
    const auto Json = nlohmann::json::parse(Shown.Output);
    EXPECT_EQ(Json["read"], true);
    EXPECT_EQ(Json["sockets"]["B"]["state"], "on");
    EXPECT_EQ(Json["sockets"]["B"]["by"]["program"], "plonder-mqtt");
    EXPECT_EQ(Json["sockets"]["C"]["last_press"]["result"], "done");
    EXPECT_EQ(Json["sockets"]["A"]["state"], "unknown");
    EXPECT_EQ(Json["sockets"]["A"]["last_press"], nullptr);

    // plonder-switch cut short: its socket line went true, then the daemon restarted. 1
    // GetIdentity, 2 and 3 the look, 4 the socket line true.
    ASSERT_EQ(Control("after 4 restart 500"), "ok");
    EXPECT_EQ(RunSwitch({"d", "off"}), 3);
    ASSERT_TRUE(Bridge.State('D', "None").has_value()) << Bridge.Log();
    Shown = Status();
    EXPECT_THAT(Shown.Output, HasSubstr("D  unknown  last press off at ")) << Shown.Output;
    EXPECT_THAT(Shown.Output, ContainsRegex("by plonder-switch: cut short, it may have reached the board\n"));
    EXPECT_EQ(Bridge.Stop(), 0);
}

// A bridge started after plonder-switch C on publishes C ON at its first connection, not unknown
// and not nothing; a socket nobody pressed gets no state.
TEST_F(RecordTest, ABridgeStartedAfterAPressPublishesTheRecordedStateAtOnce)
{
    ASSERT_EQ(RunSwitch({"c", "on"}), 0);
    ASSERT_EQ(RunSwitch({"a", "off"}), 0);
    TBridge Bridge(Daemon->Port);
    Bridge.Start();
    // The states come before the availability at each connection.
    ASSERT_TRUE(Bridge.Online()) << Bridge.Log();
    std::map<std::string, std::string> Published;
    for (const brokertest::TMessage& Message : Bridge.States->Seen) {
        Published.emplace(Message.Topic, Message.Payload);
    }
    EXPECT_EQ(Published["plonder/b6E/socket/C/state"], "ON");
    EXPECT_EQ(Published["plonder/b6E/socket/A/state"], "OFF");
    EXPECT_EQ(Published.count("plonder/b6E/socket/B/state"), 0u) << "a state nobody pressed";
    EXPECT_EQ(Bridge.Stop(), 0);
}

} // namespace
