// Catches a broker connection that looks the broker's name up twice per attempt, or outside the
// attempt's 10 s bound, and a log that blames the broker for a name server that is slow or does
// not answer; and TLS that checks the certificate against the address looked up instead of the
// name as given. The name server is the test's own (tests/support/NameServer.h).
#include "tests/mqtt/BridgeFixture.h"

#include "tests/support/NameServer.h"
#include "tests/support/Needs.h"
#include "tests/support/TestNamespace.h"

namespace mqtttest {
namespace {

// Resolved by the test's name server to 127.0.0.1, where the test's broker listens; named by no
// certificate of the tests.
const std::string BROKER_NAME = "broker.plonder.test";

class BrokerNameTest : public BridgeTest {
protected:
    // The name server, answering after Delay (or never); false when the test cannot run here.
    bool StartNameServer(std::optional<milliseconds> Delay)
    {
        if (const std::string& WhyNot = TestNamespaceWhyNot(); !WhyNot.empty()) {
            Missing = "a mount namespace for each test program: " + WhyNot;
            return false;
        }
        NameServer.emplace(BROKER_NAME, Delay);
        Missing = NameServer->Start();
        return Missing.empty();
    }

    void StartBridgeByName(const std::vector<std::string>& Extra = {})
    {
        std::vector<std::string> Args = {"--mqtt-host", BROKER_NAME};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        StartBridge(Args, false);
    }

    std::optional<TScriptedNameServer> NameServer;
    std::string Missing;
};

// A name server that answers in 2 s: the attempt asks it once and reaches the broker within its
// bound.
TEST_F(BrokerNameTest, ASlowAnswerWithinTheBoundIsAskedForOnceAndReachesTheBroker)
{
    const bool Ready = StartNameServer(2000ms);
    PLONDER_NEEDS("a name server of the test's own", Missing);
    ASSERT_TRUE(Ready);
    StartBroker();
    StartBridgeByName();
    ASSERT_TRUE(WaitForBridgeLine("connected to the broker at " + BROKER_NAME)) << BridgeErrors();
    EXPECT_EQ(NameServer->Queries(), 1u) << BridgeErrors();
    WaitOnline();
    EXPECT_EQ(CountInErrors("cannot connect"), 0u) << BridgeErrors();
}

// A name server that answers in 11 s, or never: each attempt asks it once, gives up at the 10 s
// bound, and the log names the name server; the broker is never tried, so never blamed.
TEST_F(BrokerNameTest, AnAnswerLaterThanTheBoundOrNoneIsTheNameServersProblemOneLookupPerAttempt)
{
    using TDelay = std::optional<milliseconds>;
    for (const TDelay Delay : {TDelay(11000ms), TDelay()}) {
        SCOPED_TRACE(Delay ? "an answer after 11 s" : "no answer");
        NameServer.reset();
        const bool Ready = StartNameServer(Delay);
        PLONDER_NEEDS("a name server of the test's own", Missing);
        ASSERT_TRUE(Ready);
        StartBroker();
        const size_t Mark = Broker->LogMark();
        const auto Start = Clock::now();
        StartBridgeByName();
        const std::string Line = "the name server did not answer for " + BROKER_NAME +
                                 " within 10 s, so the broker at " + BROKER_NAME + ":" +
                                 std::to_string(Broker->Port()) + " was not tried; trying again";
        ASSERT_TRUE(WaitForBridgeLine(Line, 20000ms)) << BridgeErrors();
        const auto Told = Clock::now() - Start;
        // The bound, not the name server's 11 s or the resolver's own time-outs; the first
        // attempt asked once.
        EXPECT_GE(Told, 9500ms);
        EXPECT_LT(Told, 10000ms + 5000ms);
        EXPECT_EQ(NameServer->Queries(), 1u);
        // The next attempt, 1 s later, asks once more, and again nothing reaches the broker.
        ASSERT_TRUE(WaitUntil([&] { return NameServer->Queries() >= 2; }, 5000ms)) << BridgeErrors();
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(NameServer->Queries(), 2u);
        EXPECT_EQ(CountInErrors("cannot connect"), 0u) << BridgeErrors();
        EXPECT_EQ(CountInErrors(Line), 1u) << BridgeErrors();
        for (const auto& Packet : Broker->ReceivedPackets(Mark)) {
            EXPECT_NE(Packet.Type, "CONNECT") << Packet.Client;
        }
        EXPECT_EQ(StopBridge(), 0);
        Broker.reset();
    }
}

// The bridge connects to the address it looked up, and TLS still checks the name it was given:
// a certificate for localhost and 127.0.0.1 is refused for broker.plonder.test at 127.0.0.1, and
// taken for localhost.
TEST_F(BrokerNameTest, TlsChecksTheCertificateAgainstTheNameGivenNotTheAddressLookedUp)
{
    const bool Ready = StartNameServer(0ms);
    PLONDER_NEEDS("a name server of the test's own", Missing);
    ASSERT_TRUE(Ready);
    TBrokerSettings Settings;
    Settings.Tls = brokertest::MakeCertificates(Directory, "broker");
    Settings.LogPackets = true;
    StartBroker(Settings);
    StartBridgeByName({"--mqtt-cafile", Settings.Tls->CaFile});
    EXPECT_TRUE(WaitForBridgeLine("certificate verify failed")) << BridgeErrors();
    EXPECT_EQ(CountInErrors("connected to the broker"), 0u) << BridgeErrors();
    EXPECT_GE(NameServer->Queries(), 1u);
    EXPECT_EQ(StopBridge(), 0);

    StartBridge({"--mqtt-host", "localhost", "--mqtt-cafile", Settings.Tls->CaFile}, false);
    EXPECT_TRUE(WaitForBridgeLine("connected to the broker at localhost")) << BridgeErrors();
    EXPECT_EQ(StopBridge(), 0);
}

} // namespace
} // namespace mqtttest
