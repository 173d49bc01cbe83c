// Catches a bridge that loses its broker for good after a fault that happens every week in a home
// (a broker that comes up late, a TLS broker killed or presenting the wrong certificate for a
// while, a peer that breaks the protocol, a name whose first address refuses), that stops working
// while its process runs on, that says online without a command subscription, or whose log says
// too much or too little.
#include "tests/mqtt/BridgeFixture.h"

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <sstream>

#include "tests/support/Loopback.h"
#include "tests/support/MqttPeer.h"

namespace mqtttest {
namespace {

// How soon after a broker comes up the bridge is online on it: its back-off starts at 1 s and
// doubles, so a broker that comes 2 s after the bridge is tried 1 s later. Sanitizer builds start
// the broker's clients slowly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr milliseconds SOON{15000};
#else
constexpr milliseconds SOON{5000};
#endif

class BrokerFaultTest : public BridgeTest {
protected:
    void TearDown() override
    {
        BridgeTest::TearDown();
        if (HostsMounted) {
            umount("/etc/hosts");
        }
    }

    // Lets "localhost" resolve to ::1 first, then 127.0.0.1, for this test program and what it
    // starts: the test runs in a mount namespace of its own.
    void ResolveLocalhostToIpv6First()
    {
        const std::string Hosts = Directory + "/hosts";
        {
            std::ofstream File(Hosts);
            File << "::1 localhost\n127.0.0.1 localhost\n";
        }
        if (mount(Hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
            ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
            ASSERT_EQ(mount(Hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        }
        HostsMounted = true;
        addrinfo Hints{};
        Hints.ai_socktype = SOCK_STREAM;
        addrinfo* Found = nullptr;
        ASSERT_EQ(getaddrinfo("localhost", nullptr, &Hints, &Found), 0);
        ASSERT_NE(Found, nullptr);
        const int First = Found->ai_family;
        bool Ipv4 = false;
        for (const addrinfo* Address = Found; Address != nullptr; Address = Address->ai_next) {
            Ipv4 = Ipv4 || Address->ai_family == AF_INET;
        }
        freeaddrinfo(Found);
        ASSERT_EQ(First, AF_INET6) << "localhost does not resolve to ::1 first";
        ASSERT_TRUE(Ipv4);
    }

    // Waits for the bridge's and the board's 'online' on a fresh subscription; Extra goes to
    // mosquitto_sub.
    bool WaitOnline(milliseconds Timeout, const std::vector<std::string>& Extra = {})
    {
        auto Watcher = Subscribe({AVAILABILITY}, Extra);
        auto Board = Subscribe({BOARD}, Extra);
        return Watcher->WaitFor(AVAILABILITY, "online", Timeout).has_value() &&
               Board->WaitFor(BOARD, "online", Timeout).has_value();
    }

    // A command that makes its press and has its state published.
    void ExpectCommandSwitches(char Socket, const std::string& Payload, const std::vector<std::string>& Extra = {})
    {
        auto States = Subscribe({StateTopic(Socket)}, Extra);
        const size_t Before = Presses().size();
        Publish(SetTopic(Socket), Payload, Extra);
        EXPECT_TRUE(States->WaitFor(StateTopic(Socket), Payload, LONG_WAIT)) << BridgeErrors();
        ASSERT_TRUE(WaitForPresses(Before + 1)) << BridgeErrors();
        EXPECT_EQ(Presses().back().Sockets, std::string(1, Socket));
    }

    // Starts the bridge as systemd starts a service whose standard error is the journal:
    // JOURNAL_STREAM names the device and inode of the file its standard error goes to, made
    // first so that they are known (the child keeps the file when it opens it). The stream, for
    // a later run that inherits it.
    std::string StartBridgeUnderJournal(const std::vector<std::string>& Extra = {})
    {
        const std::string Errors = Directory + "/bridge." + std::to_string(BridgeRuns + 1) + ".err";
        std::ofstream{Errors};
        struct stat Status {};
        EXPECT_EQ(stat(Errors.c_str(), &Status), 0) << Errors;
        const std::string Stream = std::to_string(Status.st_dev) + ":" + std::to_string(Status.st_ino);
        StartBridgeWith(TChildOptions().Set("JOURNAL_STREAM=" + Stream), Extra);
        EXPECT_EQ(BridgeErrorsPath, Errors);
        return Stream;
    }

    // The first line of the bridge's standard error that holds Text, or nothing.
    std::optional<std::string> BridgeLineWith(const std::string& Text) const
    {
        std::istringstream Lines(BridgeErrors());
        for (std::string Line; std::getline(Lines, Line);) {
            if (Line.find(Text) != std::string::npos) {
                return Line;
            }
        }
        return std::nullopt;
    }

    bool HostsMounted = false;
};

TEST_F(BrokerFaultTest, ABrokerThatStartsAfterTheBridgeIsReachedSoonAlsoWhenTheNamesFirstAddressRefuses)
{
    for (const bool Localhost : {false, true}) {
        SCOPED_TRACE(Localhost ? "localhost, ::1 first, the broker on 127.0.0.1" : "127.0.0.1");
        TBrokerSettings Settings;
        Settings.Deferred = true;
        StartBroker(Settings);
        if (Localhost) {
            ResolveLocalhostToIpv6First();
            StartBridge({"--mqtt-host", "localhost"}, false);
        } else {
            StartBridge();
        }
        // The broker comes up 2 s after the bridge, as after a boot that started the bridge first.
        std::this_thread::sleep_for(2s);
        Broker->Start();
        const auto Started = Clock::now();
        auto Watcher = Subscribe();
        ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", SOON)) << BridgeErrors();
        for (const char Socket : {'a', 'b', 'c', 'd'}) {
            const std::string Topic = std::string("homeassistant/switch/plonder_b6E_") + Socket + "/config";
            bool Found = false;
            for (const auto& Message : Watcher->Seen) {
                Found = Found || Message.Topic == Topic;
            }
            EXPECT_TRUE(Found || Watcher->WaitFor(Topic, std::nullopt, SOON)) << Topic;
        }
        EXPECT_LT(Clock::now() - Started, SOON);
        // Once when it began, once when it ended: not a line per attempt.
        EXPECT_EQ(CountInErrors("cannot connect to the broker"), 1u) << BridgeErrors();
        EXPECT_EQ(CountInErrors("connected to the broker"), 1u) << BridgeErrors();
        EXPECT_EQ(StopBridge(), 0);
        Broker.reset();
    }
}

TEST_F(BrokerFaultTest, ATlsBrokerKilledOrShowingAnotherCasCertificateIsReachedAgainAndCommandsSwitch)
{
    const auto Right = brokertest::MakeCertificates(Directory, "right");
    const auto Other = brokertest::MakeCertificates(Directory, "other");
    const std::vector<std::string> Tls = {"--cafile", Right.CaFile};
    TBrokerSettings Settings;
    Settings.Tls = Right;
    StartBroker(Settings);
    StartBridge({"--mqtt-cafile", Right.CaFile});
    ASSERT_TRUE(WaitOnline(LONG_WAIT, Tls)) << BridgeErrors();
    ExpectCommandSwitches('A', "ON", Tls);

    // Killed: the TLS stream ends without its close.
    Broker->Kill();
    Broker->Start();
    ASSERT_TRUE(WaitOnline(LONG_WAIT, Tls)) << BridgeErrors();
    ExpectCommandSwitches('B', "ON", Tls);

    // A certificate of another authority for a while, then the right one again.
    Settings.Tls = Other;
    Broker->Reconfigure(Settings);
    Broker->Start();
    ASSERT_TRUE(WaitForBridgeLine("certificate verify failed")) << BridgeErrors();
    Settings.Tls = Right;
    Broker->Reconfigure(Settings);
    Broker->Start();
    ASSERT_TRUE(WaitOnline(LONG_WAIT, Tls)) << BridgeErrors();
    ExpectCommandSwitches('C', "ON", Tls);
    // The failing attempts said why once, naming the broker; the end of the condition was said too.
    EXPECT_EQ(CountInErrors("certificate verify failed"), 1u) << BridgeErrors();
    EXPECT_EQ(CountInErrors("connect to the broker at 127.0.0.1:" + std::to_string(Broker->Port())), 1u)
        << BridgeErrors();
    const std::regex Ended("connected to the broker at \\S+ again after \\d+ s, \\d+ attempts");
    EXPECT_TRUE(std::regex_search(BridgeErrors(), Ended))
        << BridgeErrors();
    EXPECT_EQ(StopBridge(), 0);
}

TEST_F(BrokerFaultTest, APeerThatBreaksTheProtocolAfterConnackThenARealBrokerOnItsPortIsReachedAgain)
{
    auto Listener = std::make_unique<TLoopbackListener>();
    TBrokerSettings Settings;
    Settings.Port = Listener->Port();
    Settings.Deferred = true;
    StartBroker(Settings);
    StartBridge();
    {
        brokertest::TMqttPeer Peer(*Listener, LONG_WAIT);
        // CONNACK, accepted; then a packet of the reserved type 0.
        Peer.Send({0x20, 0x02, 0x00, 0x00, 0x00, 0x00});
        ASSERT_TRUE(WaitForBridgeLine("lost the broker")) << BridgeErrors();
    }
    Listener.reset();
    Broker->Start();
    ASSERT_TRUE(WaitOnline(LONG_WAIT)) << BridgeErrors();
    ExpectCommandSwitches('D', "ON");
    EXPECT_EQ(StopBridge(), 0);
}

// An attempt that gets no CONNACK is given up after 10 s: a broker that accepted the connection
// and hangs would otherwise hold it until libmosquitto's keep-alive (30 s and more), and a host
// that drops SYNs for the kernel's two minutes. Then the next attempt comes.
TEST_F(BrokerFaultTest, AnAttemptThatGetsNoConnackIsGivenUpAfterTenSeconds)
{
    TLoopbackListener Listener;
    StartBridgeAt(Listener.Port());
    brokertest::TMqttPeer Silent(Listener, LONG_WAIT);
    const auto Closed = Silent.WaitForClose(60s);
    ASSERT_TRUE(Closed) << "the attempt was not given up within 60 s\n" << BridgeErrors();
    const double Waited = std::chrono::duration<double>(*Closed - Silent.AcceptedAt()).count();
    std::printf("the attempt without a CONNACK was given up after %.2f s\n", Waited);
    // Counted from the connect, a moment before the accept; load makes it only later.
    EXPECT_GE(Waited, 8.0);
    EXPECT_LE(Waited, 20.0);
    EXPECT_TRUE(WaitForBridgeLine("cannot connect to the broker at 127.0.0.1:" + std::to_string(Listener.Port()) +
                                  ": no answer within 10 s; trying again"))
        << BridgeErrors();
    brokertest::TMqttPeer Next(Listener, LONG_WAIT);
}

// The waits between attempts: 1, 2 and 4 s after the first, second and third failure; a
// connection that the broker accepted but dropped before it lasted a minute counts as a failure,
// so the waits go on growing (8, then 16 s) rather than start over. The end of each outage is
// told with how long it lasted and how many attempts it took.
TEST_F(BrokerFaultTest, AttemptsBackOffOneTwoFourSecondsAndGoOnGrowingAfterAConnectionThatDidNotLast)
{
    TLoopbackListener Listener;
    StartBridgeAt(Listener.Port());
    const std::string Name = "127.0.0.1:" + std::to_string(Listener.Port());
    // Attempts 1 to 3 closed at once; 4 accepted, then closed; 5 closed at once; 6 accepted.
    std::vector<Clock::time_point> At;
    std::optional<brokertest::TMqttPeer> Last;
    for (int Attempt = 1; Attempt <= 6; ++Attempt) {
        SCOPED_TRACE("attempt " + std::to_string(Attempt));
        Last.emplace(Listener, LONG_WAIT);
        At.push_back(Last->AcceptedAt());
        if (Attempt == 4 || Attempt == 6) {
            Last->Connack();
            const size_t Connections = Attempt == 4 ? 1 : 2;
            ASSERT_TRUE(WaitUntil(
                [&] { return CountInErrors("plonder-mqtt: connected to the broker") == Connections; }, LONG_WAIT))
                << BridgeErrors();
        }
        if (Attempt != 6) {
            Last.reset();
        }
    }
    // The wait after each failure, and the most that load may add to it: a wait that never grew
    // (every second) or started over at the connection (1 s after it) falls outside.
    const double Expected[] = {1, 2, 4, 8, 16};
    for (size_t i = 0; i < std::size(Expected); ++i) {
        const double Gap = std::chrono::duration<double>(At[i + 1] - At[i]).count();
        std::printf("attempt %zu came %.2f s after attempt %zu\n", i + 2, Gap, i + 1);
        EXPECT_GE(Gap, Expected[i] - 0.25) << "attempt " << i + 2;
        EXPECT_LE(Gap, Expected[i] * 1.5 + 1.5) << "attempt " << i + 2;
    }
    const auto Seconds = [&](size_t From, size_t To) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(At[To] - At[From]).count());
    };
    std::smatch Match;
    const std::string Errors = BridgeErrors();
    // The first outage lasted from the first attempt's failure to the fourth attempt.
    ASSERT_TRUE(std::regex_search(
        Errors, Match, std::regex("connected to the broker at " + Name + " after (\\d+) s, (\\d+) attempts\n")))
        << Errors;
    EXPECT_EQ(Match[2].str(), "4");
    EXPECT_GE(std::stoi(Match[1]), Seconds(0, 3) - 1) << Match[0];
    EXPECT_LE(std::stoi(Match[1]), Seconds(0, 3) + 1) << Match[0];
    // The second from the loss of the fourth one's connection to the sixth attempt.
    ASSERT_TRUE(std::regex_search(
        Errors, Match, std::regex("connected to the broker at " + Name + " again after (\\d+) s, (\\d+) attempts\n")))
        << Errors;
    EXPECT_EQ(Match[2].str(), "2");
    EXPECT_GE(std::stoi(Match[1]), Seconds(3, 5) - 1) << Match[0];
    EXPECT_LE(std::stoi(Match[1]), Seconds(3, 5) + 1) << Match[0];
}

// The worker publishes (a press's state, the board's availability) while the network side meets
// TLS errors, round after round: no lock may hold one side while the other waits for it.
TEST_F(BrokerFaultTest, TlsErrorsWhileTheWorkerPublishesNeverStopTheBridge)
{
    const auto Certificates = brokertest::MakeCertificates(Directory, "ca");
    const std::vector<std::string> Tls = {"--cafile", Certificates.CaFile};
    TBrokerSettings Settings;
    Settings.Tls = Certificates;
    StartBroker(Settings);
    StartBridge({"--mqtt-cafile", Certificates.CaFile});
    ASSERT_TRUE(WaitOnline(LONG_WAIT, Tls)) << BridgeErrors();
    constexpr int ROUNDS = 6;
    for (int Round = 0; Round < ROUNDS; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        ASSERT_EQ((*Control)("clear"), "ok");
        Publish(SetTopic('C'), Round % 2 == 0 ? "ON" : "OFF", Tls);
        // Inside the hold: the state is published about 300 ms later, the daemon's restart makes
        // the worker publish offline and online, while the broker's end gives TLS errors.
        ASSERT_TRUE(WaitForRequest(Round % 2 == 0 ? "62026f01" : "62016f01")) << BridgeErrors();
        ASSERT_EQ((*Control)("restart 200").rfind("ok", 0), 0u);
        Broker->Kill();
        Broker->Start();
        // No connection lasts a minute here: the waits grow to 30 s by the last round.
        ASSERT_TRUE(WaitOnline(LONG_WAIT + 30s, Tls)) << BridgeErrors();
        // The broker may be back before the worker heard of the daemon's restart, and then hears
        // "online" from before it: the round ends once the board is set up again, so that the
        // next command does not meet a board that is still being lost.
        ASSERT_TRUE(WaitUntil([&] { return CountInErrors("set up; online") >= static_cast<size_t>(Round) + 2; },
                              LONG_WAIT))
            << BridgeErrors();
    }
    ExpectCommandSwitches('A', "ON", Tls);
    EXPECT_EQ(StopBridge(), 0);
}

TEST_F(BrokerFaultTest, ARefusedSubscriptionIsLoggedKeepsTheBridgeOfflineAndIsTriedAgainAtTheNextConnection)
{
    TBrokerSettings Settings;
    Settings.RefusedSubscriptions = {"plonder/b6E/socket/+/set"};
    StartBroker(Settings);
    StartBridge();
    ASSERT_TRUE(WaitForBridgeLine("refused the subscription to plonder/b6E/socket/+/set")) << BridgeErrors();
    ASSERT_TRUE(WaitForBridgeLine("set up; online")) << BridgeErrors();
    auto Watcher = Subscribe({AVAILABILITY});
    const auto Said = Watcher->Next(5s);
    ASSERT_TRUE(Said) << BridgeErrors();
    EXPECT_EQ(Said->Payload, "offline");
    EXPECT_FALSE(Watcher->WaitFor(AVAILABILITY, "online", QUIET)) << BridgeErrors();
    EXPECT_EQ(CountInErrors("refused the subscription"), 1u) << BridgeErrors();

    // The broker's list is mended: the next connection subscribes again.
    Settings.RefusedSubscriptions.clear();
    Broker->Reconfigure(Settings);
    Broker->Start();
    ASSERT_TRUE(WaitOnline(LONG_WAIT)) << BridgeErrors();
    ExpectCommandSwitches('B', "ON");
    EXPECT_EQ(StopBridge(), 0);
}

TEST_F(BrokerFaultTest, ACaFileThatCannotBeUsedEndsTheStartWithStatusOneNamingIt)
{
    TBrokerSettings Settings;
    Settings.Deferred = true;
    StartBroker(Settings);
    const std::string Garbage = Directory + "/garbage.pem";
    {
        std::ofstream File(Garbage);
        File << "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
    }
    const std::string Folder = Directory + "/folder";
    std::filesystem::create_directory(Folder);
    for (const std::string& CaFile : {Garbage, Folder, std::string("/dev/null")}) {
        SCOPED_TRACE(CaFile);
        StartBridge({"--mqtt-cafile", CaFile});
        const auto Status = Bridge->WaitExit(LONG_WAIT);
        ASSERT_TRUE(Status) << BridgeErrors();
        EXPECT_EQ(*Status, 1);
        EXPECT_NE(BridgeErrors().find(CaFile), std::string::npos) << BridgeErrors();
        Bridge.reset();
    }
}

TEST_F(BrokerFaultTest, TwentyThousandBadPayloadsGiveAtMostOneLogLineASecond)
{
    StartBroker();
    StartBridgeOnline();
    const auto Began = Clock::now();
    TRunResult Sent;
    std::atomic<bool> AllSent{false};
    std::thread Sender([&] {
        Sent = brokertest::Publish(Broker->Port(), SetTopic('B'), "bad", {"--repeat", "20000", "--repeat-delay", "0"});
        AllSent.store(true);
    });
    // When the last line came, as seen here: no earlier than it was written. The one held back
    // at the end of the burst comes a second after the line before it; the wait ends once no
    // line came for a while after the burst.
    size_t Lines = 0;
    auto LastLineSeen = Began;
    auto Changed = Clock::now();
    bool SenderDone = false;
    while (!SenderDone || Clock::now() - Changed < QUIET + 1s) {
        std::this_thread::sleep_for(10ms);
        if (const size_t Now = CountInErrors("ignored 'bad'"); Now != Lines) {
            Lines = Now;
            LastLineSeen = Clock::now();
            Changed = LastLineSeen;
        }
        if (!SenderDone && AllSent.load()) {
            SenderDone = true;
            Changed = Clock::now();
        }
    }
    Sender.join();
    ASSERT_EQ(Sent.Exit, 0) << Sent.Errors;
    // Lines a second apart, the first one after the burst began: N lines take N - 1 s at least.
    const double Seconds = std::chrono::duration<double>(LastLineSeen - Began).count();
    ASSERT_GE(Lines, 1u);
    EXPECT_LE(static_cast<double>(Lines - 1), Seconds) << Lines << " lines within " << Seconds << " s";
    EXPECT_GE(CountInErrors("more ignored messages not shown"), 1u) << BridgeErrors();
    // And it still hears commands.
    ExpectCommandSwitches('B', "ON");
}

TEST_F(BrokerFaultTest, UnderTheJournalEachLineCarriesItsPriorityInPlaceOfTheProgramsName)
{
    TBrokerSettings Settings;
    Settings.Deferred = true;
    StartBroker(Settings);
    const std::string Stream = StartBridgeUnderJournal();
    EXPECT_TRUE(WaitForBridgeLine("<4>cannot connect to the broker at 127.0.0.1:")) << BridgeErrors();
    Broker->Start();
    // The end of an outage is a notice, which journalctl -p notice shows with its start.
    EXPECT_TRUE(WaitForBridgeLine("<5>connected to the broker at 127.0.0.1:")) << BridgeErrors();
    EXPECT_TRUE(WaitForBridgeLine("<6>board b6E at ")) << BridgeErrors();
    EXPECT_EQ(BridgeErrors().find("plonder-mqtt: "), std::string::npos) << BridgeErrors();
    EXPECT_EQ(StopBridge(), 0);

    // A JOURNAL_STREAM that names another stream (inherited by a program the service started)
    // leaves the lines as in a terminal.
    StartBridgeWith(TChildOptions().Set("JOURNAL_STREAM=" + Stream), {});
    EXPECT_TRUE(WaitForBridgeLine("plonder-mqtt: connected to the broker at 127.0.0.1:")) << BridgeErrors();
    EXPECT_EQ(BridgeErrors().find("<6>"), std::string::npos) << BridgeErrors();
    EXPECT_EQ(StopBridge(), 0);
}

// What only its user can mend is an error, which the journal shows in red and a filter on
// priority 3 finds; a broker that is away is a warning.
TEST_F(BrokerFaultTest, ARefusedLoginAndACertificateThatDoesNotVerifyAreErrorsInTheJournal)
{
    const auto Right = brokertest::MakeCertificates(Directory, "right");
    const auto Other = brokertest::MakeCertificates(Directory, "other");
    const std::string Wrong = Directory + "/wrong-password";
    std::ofstream(Wrong) << "wrong-Secret-5512\n";
    struct Case {
        const char* Name;
        TBrokerSettings Settings;
        std::vector<std::string> Extra;
        std::string Reason;
    };
    TBrokerSettings WantsPassword;
    WantsPassword.Users = {{"plonder", "pl0nder-Secret-7741"}};
    TBrokerSettings WantsTls;
    WantsTls.Tls = Right;
    const Case Cases[] = {
        {"refused login", WantsPassword, {"--mqtt-user", "plonder", "--mqtt-password-file", Wrong},
         "the broker refused the login: "},
        {"certificate of another authority", WantsTls, {"--mqtt-cafile", Other.CaFile}, "certificate verify failed"},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        StartBroker(c.Settings);
        StartBridgeUnderJournal(c.Extra);
        const std::string Begins = "cannot connect to the broker at 127.0.0.1:" + std::to_string(Broker->Port());
        ASSERT_TRUE(WaitForBridgeLine(Begins)) << BridgeErrors();
        const auto Line = BridgeLineWith(Begins);
        ASSERT_TRUE(Line);
        EXPECT_EQ(Line->rfind("<3>" + Begins + ": ", 0), 0u) << *Line;
        EXPECT_NE(Line->find(c.Reason), std::string::npos) << *Line;
        EXPECT_EQ(StopBridge(), 0);
        Broker.reset();
    }
}

TEST_F(BrokerFaultTest, APressCutShortMakesItsStateUnknownUntilTheNextConfirmedPress)
{
    StartBroker();
    StartBridgeOnline();
    ExpectCommandSwitches('C', "ON");
    // The daemon restarts right after the press's first line went true (its requests: 1 and 2 the
    // look at the lines, 3 the socket line): the press fails, and the board may have seen it.
    ASSERT_EQ((*Control)("after 3 restart 500").rfind("ok", 0), 0u);
    auto States = Subscribe({StateTopic('C')});
    Publish(SetTopic('C'), "OFF");
    EXPECT_TRUE(States->WaitFor(StateTopic('C'), "None", LONG_WAIT)) << BridgeErrors();
    EXPECT_TRUE(WaitForBridgeLine("socket C OFF failed")) << BridgeErrors();
    // Retained: a client that comes later (Home Assistant after a restart) is told so too.
    auto Late = Subscribe({StateTopic('C')});
    const auto Kept = Late->Next(5s);
    ASSERT_TRUE(Kept);
    EXPECT_TRUE(Kept->Retained);
    EXPECT_EQ(Kept->Payload, "None");
    ASSERT_TRUE(WaitOnline(LONG_WAIT)) << BridgeErrors();
    ExpectLinesReleased();
    // Told again as unknown, never as a guess, to a Home Assistant that starts again and to a
    // broker that forgot everything.
    auto Again = Subscribe({StateTopic('C')});
    ASSERT_TRUE(Again->Next(5s)) << "the retained state";
    Publish("homeassistant/status", "online");
    const auto Republished = Again->Next(LONG_WAIT);
    ASSERT_TRUE(Republished) << BridgeErrors();
    EXPECT_FALSE(Republished->Retained);
    EXPECT_EQ(Republished->Payload, "None") << "after Home Assistant's birth message";
    Broker->Stop();
    Broker->Start();
    auto AfterRestart = Subscribe({StateTopic('C')});
    const auto Resent = AfterRestart->Next(LONG_WAIT);
    ASSERT_TRUE(Resent) << BridgeErrors();
    EXPECT_EQ(Resent->Payload, "None") << "after a reconnection to the broker";
    ASSERT_TRUE(WaitOnline(LONG_WAIT)) << BridgeErrors();
    // The next confirmed press says what it did.
    ExpectCommandSwitches('C', "OFF");
}

TEST_F(BrokerFaultTest, HomeAssistantsBirthMessageGetsTheConfigsTheStatesAndTheAvailabilityAgain)
{
    StartBroker();
    StartBridgeOnline();
    ExpectCommandSwitches('C', "ON");
    auto Watcher = Subscribe();
    // What the broker keeps: four configs and the board's, the two availabilities, C's state and
    // its last press.
    size_t Kept = 0;
    while (Kept < 9) {
        const auto Message = Watcher->Next(5s);
        ASSERT_TRUE(Message) << Kept;
        Kept += Message->Retained;
    }
    Watcher->Seen.clear();
    Publish("homeassistant/status", "online");
    std::set<std::string> Again;
    while (Again.size() < 8) {
        const auto Message = Watcher->Next(LONG_WAIT);
        ASSERT_TRUE(Message) << Again.size() << BridgeErrors();
        EXPECT_FALSE(Message->Retained) << Message->Topic;
        if (Message->Topic == StateTopic('C')) {
            EXPECT_EQ(Message->Payload, "ON");
        }
        if (Message->Topic == AVAILABILITY) {
            EXPECT_EQ(Message->Payload, "online");
        }
        if (Message->Topic != "homeassistant/status") {
            Again.insert(Message->Topic);
        }
    }
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        EXPECT_EQ(Again.count(std::string("homeassistant/switch/plonder_b6E_") + Socket + "/config"), 1u);
    }
    EXPECT_EQ(Again.count("homeassistant/binary_sensor/plonder_b6E_board/config"), 1u);
    EXPECT_EQ(Again.count(BOARD), 1u);
    // Anything else on that topic is no birth message.
    Publish("homeassistant/status", "offline");
    EXPECT_FALSE(Watcher->WaitFor(AVAILABILITY, std::nullopt, QUIET)) << BridgeErrors();
}

} // namespace
} // namespace mqtttest
