#pragma once

// The shipped plonder-mqtt between a mosquitto of the test's own and a vexasim of its own, all in
// the test's own network namespace; mosquitto_sub and mosquitto_pub stand for everyone else on
// the broker.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Broker.h"
#include "tests/support/DaemonLog.h"
#include "tests/support/Deadline.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/SimProcess.h"
#include "tests/support/SimServiceTest.h"
#include "tests/support/WholeFile.h"

namespace mqtttest {

using namespace std::chrono_literals;
using brokertest::TBroker;
using brokertest::TBrokerSettings;
using brokertest::TMessage;
using brokertest::TSubscriber;
using simtest::Clock;
using std::chrono::milliseconds;

// Sanitizer builds on a loaded machine start slowly and reconnect late.
inline constexpr milliseconds LONG_WAIT{30000};
// How long nothing must happen before a test believes that nothing will.
inline constexpr milliseconds QUIET{1500};

// The bridge's availability (its last will) and the board's.
inline const std::string AVAILABILITY = "plonder/b6E/availability";
inline const std::string BOARD = "plonder/b6E/board";
inline std::string SetTopic(char Socket)
{
    // The std::string comes first because a bare literal plus a char would be pointer arithmetic.
    // SetTopic('C') gives "plonder/b6E/socket/C/set"; these topics take the capital letter, while
    // the discovery topics use the small one.
    return std::string("plonder/b6E/socket/") + Socket + "/set";
}
inline std::string StateTopic(char Socket)
{
    return std::string("plonder/b6E/socket/") + Socket + "/state";
}

using simtest::TPress;

class BridgeTest : public simtest::SimServiceTest {
protected:
    void SetUp() override
    {
        const bool Ci = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
        std::string Missing;
        for (const char* Program : {"mosquitto", "mosquitto_sub", "mosquitto_pub", "mosquitto_passwd", "openssl"}) {
            if (!OnPath(Program)) {
                Missing += std::string(" ") + Program;
            }
        }
        if (!Missing.empty()) {
            if (Ci) {
                FAIL() << "needs the programs" << Missing << " (packages mosquitto, mosquitto-clients, openssl)";
            }
            GTEST_SKIP() << "needs the programs" << Missing;
        }
        if (const std::string& WhyNot = EnterPrivateNetwork(); !WhyNot.empty()) {
            if (Ci) {
                FAIL() << "needs a private network namespace: " << WhyNot;
            }
            GTEST_SKIP() << "needs a private network namespace: " << WhyNot;
        }
        StartSim(MQTT_SCRATCH_DIRECTORY);
    }

    void TearDown() override
    {
        if (Bridge) {
            StopBridge(SIGKILL);
        }
        Broker.reset();
        StopSim();
    }

    void StartBroker(TBrokerSettings Settings = {})
    {
        Broker = std::make_unique<TBroker>(Directory, std::move(Settings));
    }

    // The shipped program against this test's daemon and broker; Extra after the ports.
    void StartBridge(const std::vector<std::string>& Extra = {}, bool WithBrokerHost = true)
    {
        StartBridgeWith(TChildOptions(), Extra, WithBrokerHost);
    }

    void StartBridgeWith(TChildOptions Options, const std::vector<std::string>& Extra, bool WithBrokerHost = true)
    {
        StartBridgeAt(Broker->Port(), std::move(Options), Extra, WithBrokerHost);
    }

    // The same with the broker on BrokerPort: a peer of the test's own in place of mosquitto.
    void StartBridgeAt(uint16_t BrokerPort, TChildOptions Options = {}, const std::vector<std::string>& Extra = {},
                       bool WithBrokerHost = true)
    {
        std::vector<std::string> Args = {MQTT_PATH, "--port", std::to_string(Daemon->Port), "--mqtt-port",
                                         std::to_string(BrokerPort)};
        if (WithBrokerHost) {
            Args.insert(Args.end(), {"--mqtt-host", "127.0.0.1"});
        }
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        BridgeErrorsPath = Directory + "/bridge." + std::to_string(++BridgeRuns) + ".err";
        Bridge = std::make_unique<TChildProcess>(Args, Options.Errors(TErrors::File, BridgeErrorsPath));
    }

    // The bridge's exit status.
    int StopBridge(int Signal = SIGTERM)
    {
        // The process is stopped before its errors are read, so the file holds what it wrote while
        // shutting down. Needs a running bridge; the reset keeps TearDown from stopping it a
        // second time.
        const int Status = Bridge->Stop(Signal);
        Bridge.reset();
        const std::string Errors = BridgeErrors();
        EXPECT_EQ(Errors.find("Sanitizer"), std::string::npos) << Errors;
        return Status;
    }

    std::string BridgeErrors() const { return ReadWholeFile(BridgeErrorsPath); }

    // How often Text occurs in the bridge's standard error.
    size_t CountInErrors(const std::string& Text) const
    {
        const std::string Errors = BridgeErrors();
        size_t Count = 0;
        for (size_t At = Errors.find(Text); At != std::string::npos; At = Errors.find(Text, At + 1)) {
            ++Count;
        }
        return Count;
    }

    // The bridge's own retained 'offline' in the broker's log (LogPackets) after Mark, and then
    // its DISCONNECT, which makes the broker drop its last will: not the will, which reads the
    // same and which the broker sends for a bridge that ended without a word.
    void ExpectOfflineSaidByTheBridge(size_t Mark)
    {
        std::vector<brokertest::TReceivedPacket> Packets;
        std::optional<brokertest::TReceivedPacket> Said;
        const bool Left = WaitUntil(
            [&] {
                Packets = Broker->ReceivedPackets(Mark);
                Said.reset();
                for (const auto& Packet : Packets) {
                    if (Packet.Type == "PUBLISH" && Packet.Topic == AVAILABILITY) {
                        Said = Packet;
                    } else if (Said && Packet.Type == "DISCONNECT" && Packet.Client == Said->Client) {
                        return true;
                    }
                }
                return false;
            },
            LONG_WAIT);
        ASSERT_TRUE(Said) << "the bridge published nothing on " << AVAILABILITY << "\n" << ReadWholeFile(Broker->LogPath());
        EXPECT_EQ(Said->Bytes, std::string("offline").size()) << "its last availability is not 'offline'";
        EXPECT_TRUE(Said->Retained);
        EXPECT_TRUE(Left) << Said->Client
                          << " left without a DISCONNECT after its 'offline': the broker sent its will\n"
                          << ReadWholeFile(Broker->LogPath());
    }

    // Waits until the bridge's standard error holds Text.
    bool WaitForBridgeLine(const std::string& Text, milliseconds Timeout = LONG_WAIT)
    {
        return WaitUntil([&] { return BridgeErrors().find(Text) != std::string::npos; }, Timeout);
    }

    std::unique_ptr<TSubscriber> Subscribe(const std::vector<std::string>& Filters = {"plonder/#", "homeassistant/#"},
                                           const std::vector<std::string>& Extra = {})
    {
        return std::make_unique<TSubscriber>(Broker->Port(), Filters, Extra);
    }

    // Starts the bridge and waits for its retained 'online' and the board's.
    void StartBridgeOnline(const std::vector<std::string>& Extra = {}, TChildOptions Options = {})
    {
        StartBridgeWith(std::move(Options), Extra);
        WaitOnline();
    }

    // Waits until the bridge and the board are both online, as Home Assistant sees them.
    void WaitOnline()
    {
        auto Watcher = Subscribe({AVAILABILITY, BOARD});
        bool Bridged = false;
        bool Boarded = false;
        const auto Deadline = Clock::now() + LONG_WAIT;
        while (!(Bridged && Boarded) && Clock::now() < Deadline) {
            const auto Message = Watcher->Next(std::chrono::duration_cast<milliseconds>(Deadline - Clock::now()));
            if (!Message) {
                break;
            }
            (Message->Topic == AVAILABILITY ? Bridged : Boarded) = Message->Payload == "online";
        }
        ASSERT_TRUE(Bridged && Boarded) << "bridge " << Bridged << ", board " << Boarded << "\n" << BridgeErrors();
    }

    void Publish(const std::string& Topic, const std::string& Payload, const std::vector<std::string>& Extra = {})
    {
        const TRunResult Result = brokertest::Publish(Broker->Port(), Topic, Payload, Extra);
        ASSERT_EQ(Result.Exit, 0) << Result.Errors;
    }

    // Waits for the Count-th press.
    bool WaitForPresses(size_t Count, milliseconds Timeout = LONG_WAIT) const
    {
        return WaitUntil([&] { return Presses().size() >= Count; }, Timeout);
    }

    // Waits until the daemon has seen Count requests with this payload (hex) arrive.
    bool WaitForRequest(const std::string& Payload, milliseconds Timeout = LONG_WAIT, size_t Count = 1) const
    {
        return WaitUntil(
            [&] {
                const auto Requests = ReadRequests(DaemonLogPath);
                return static_cast<size_t>(std::count_if(Requests.begin(), Requests.end(),
                                                         [&](const TLoggedRequest& Request) {
                                                             return Request.Payload == Payload;
                                                         })) >= Count;
            },
            Timeout, 5ms);
    }

    nlohmann::json SimState()
    {
        const std::string Answer = (*Control)("state");
        // Records the answer's text before parsing, which throws if it is not JSON. substr(3) then
        // drops the "ok " prefix.
        EXPECT_EQ(Answer.rfind("ok ", 0), 0u) << Answer;
        return nlohmann::json::parse(Answer.substr(3));
    }

    // Lines a0..a3, b0, b1 as outputs at false: nothing held.
    void ExpectLinesReleased()
    {
        const auto State = SimState();
        // Bit n stands for line n, so 0x0F covers a0 to a3 and 0x03 covers b0 and b1; other lines
        // may have any value. A clear direction bit means output.
        EXPECT_EQ(State["ports"]["a"]["direction"].get<int>() & 0x0F, 0) << State.dump();
        EXPECT_EQ(State["ports"]["a"]["value"].get<int>() & 0x0F, 0) << State.dump();
        EXPECT_EQ(State["ports"]["b"]["direction"].get<int>() & 0x03, 0) << State.dump();
        EXPECT_EQ(State["ports"]["b"]["value"].get<int>() & 0x03, 0) << State.dump();
    }

    static bool OnPath(const std::string& Program)
    {
        const char* Path = std::getenv("PATH");
        std::string Rest = Path != nullptr ? Path : "";
        while (!Rest.empty()) {
            // With "/usr/bin::/bin" the folders are "/usr/bin", an empty one that is skipped, and
            // "/bin". Without a colon, substr takes all that is left and Rest becomes empty, which
            // ends the loop.
            const size_t Colon = Rest.find(':');
            const std::string Folder = Rest.substr(0, Colon);
            if (!Folder.empty() && access((Folder + "/" + Program).c_str(), X_OK) == 0) {
                return true;
            }
            Rest = Colon == std::string::npos ? "" : Rest.substr(Colon + 1);
        }
        return false;
    }

    std::string BridgeErrorsPath;
    int BridgeRuns = 0;
    std::unique_ptr<TBroker> Broker;
    std::unique_ptr<TChildProcess> Bridge;
};

} // namespace mqtttest
