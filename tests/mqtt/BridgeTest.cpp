// Catches a bridge that presses when nobody asked (a retained or queued command, a command kept
// while the board was away, a burst turned into a queue of presses), that leaves a line held, that
// says online before the set-up was confirmed, or that publishes a state, a discovery config or
// its availability wrongly or not at all.
#include "tests/mqtt/BridgeFixture.h"
#include "tests/mqtt/SwitchSchema.h"

#include <regex>

namespace mqtttest {
namespace {

// AddressSanitizer adds shadow memory and allocates by size class from regions of its own;
// ThreadSanitizer keeps the shadow of every block a burst touched (2.0 to 2.5 MB for a thousand
// commands, where the normal build grows by 8 KiB).
#if defined(__SANITIZE_ADDRESS__)
constexpr long RESIDENT_GROWTH_KIB = 4 * 1024;
#elif defined(__SANITIZE_THREAD__)
constexpr long RESIDENT_GROWTH_KIB = 8 * 1024;
#else
constexpr long RESIDENT_GROWTH_KIB = 1024;
#endif

TEST_F(BridgeTest, DiscoveryConfigsArriveRetainedAndAvailabilityIsOnlineAfterTheSetUp)
{
    StartBroker();
    // Every answer of the board comes late: 'online' must still wait for the last one, which
    // the daemon sends 200 ms after it handled its request.
    ASSERT_EQ((*Control)("delay 200"), "ok");
    StartBridgeOnline();
    const auto OnlineSeenUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    ASSERT_EQ((*Control)("clear"), "ok");
    // A client that comes later gets everything as retained messages.
    auto Late = Subscribe();
    std::map<std::string, TMessage> Got;
    for (auto Message = Late->Next(5s); Message && Got.size() < 7; Message = Late->Next(5s)) {
        Got[Message->Topic] = *Message;
    }
    ASSERT_EQ(Got.count(AVAILABILITY), 1u);
    EXPECT_TRUE(Got[AVAILABILITY].Retained);
    EXPECT_EQ(Got[AVAILABILITY].Payload, "online");
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        const std::string Upper(1, static_cast<char>(Socket - 'a' + 'A'));
        const std::string Topic = std::string("homeassistant/switch/plonder_b6E_") + Socket + "/config";
        ASSERT_EQ(Got.count(Topic), 1u) << Topic;
        EXPECT_TRUE(Got[Topic].Retained);
        const auto Config = nlohmann::json::parse(Got[Topic].Payload);
        EXPECT_EQ(SwitchSchemaErrors(Config), std::vector<std::string>{}) << Config.dump();
        EXPECT_EQ(Config["name"], "Socket " + Upper);
        EXPECT_EQ(Config.value("device_class", ""), "outlet");
        EXPECT_EQ(Config["unique_id"], std::string("plonder_b6E_") + Socket);
        EXPECT_EQ(Config["command_topic"], SetTopic(Upper[0]));
        EXPECT_EQ(Config["state_topic"], StateTopic(Upper[0]));
        // The payloads Home Assistant compares the availability with: the one on the broker now
        // is the one for "available", the last will's (below) the other.
        ASSERT_EQ(Config["availability"].size(), 2u) << Config.dump();
        EXPECT_EQ(Config["availability"][0]["topic"], AVAILABILITY);
        EXPECT_EQ(Config["availability"][0]["payload_available"], Got[AVAILABILITY].Payload);
        EXPECT_EQ(Config["availability"][0]["payload_not_available"], "offline");
        EXPECT_EQ(Config["availability"][1]["topic"], BOARD);
        EXPECT_EQ(Config["availability_mode"], "all");
        EXPECT_EQ(Config["retain"], false) << "Home Assistant would send retained commands";
        EXPECT_EQ(Config["payload_on"], "ON");
        EXPECT_EQ(Config["payload_off"], "OFF");
        EXPECT_EQ(Config["state_on"], "ON");
        EXPECT_EQ(Config["state_off"], "OFF");
        EXPECT_EQ(Config["qos"], 1);
        EXPECT_EQ(Config["device"]["identifiers"], nlohmann::json::array({"plonder_b6E"}));
        EXPECT_EQ(Config["device"]["name"], "Plonder b6E");
        EXPECT_EQ(Config["device"]["model"], "Vexa 16-line I/O board");
        using Pointer = nlohmann::json::json_pointer;
        EXPECT_EQ(Config.value(Pointer("/device/serial_number"), ""), "b6E");
        // vexasim's board says hardware 1.0.0, firmware 2.0.3 in its identity answer.
        EXPECT_EQ(Config.value(Pointer("/device/hw_version"), ""), "1.0.0");
        EXPECT_EQ(Config.value(Pointer("/device/sw_version"), ""), "2.0.3");
        EXPECT_EQ(Config.value(Pointer("/origin/name"), ""), "plonder-mqtt");
        EXPECT_EQ(Config.value(Pointer("/origin/sw_version"), ""), PROJECT_VERSION);
    }
    // Online only once the look at the lines found them ready: on a board fresh from its power-up
    // (every line an input) the look's two reads, the six-line set-up and the two reads again,
    // each request confirmed by the board.
    const auto Requests = ReadRequests(DaemonLogPath);
    ASSERT_GE(Requests.size(), 11u);
    EXPECT_EQ(Requests[0].FunctionID, 255);
    const std::vector<std::pair<int, std::string>> Expected = {
        {4, "61"},       {4, "62"},       {3, "61016f00"}, {3, "61026f00"}, {3, "61046f00"}, {3, "61086f00"},
        {3, "62016f00"}, {3, "62026f00"}, {4, "61"},       {4, "62"}};
    for (size_t i = 0; i < Expected.size(); ++i) {
        EXPECT_EQ(Requests[i + 1].FunctionID, Expected[i].first) << i;
        EXPECT_EQ(Requests[i + 1].Payload, Expected[i].second) << i;
        EXPECT_TRUE(Requests[i + 1].ResponseExpected) << i;
    }
    // The daemon's clock and this test's are the same system clock; a small margin for the
    // daemon's own timer, none for load, which only makes 'online' later.
    EXPECT_GE(OnlineSeenUs - Requests[10].TimeUs, 190'000) << "online before the last read was answered";
    EXPECT_EQ(Presses().size(), 0u);

    // Gone without a word: the broker says offline for it, retained.
    StopBridge(SIGKILL);
    auto Watcher = Subscribe({AVAILABILITY});
    EXPECT_TRUE(Watcher->WaitFor(AVAILABILITY, "offline", LONG_WAIT));
}

TEST_F(BridgeTest, EachCommandMakesOnePressThenItsStateIsRetained)
{
    StartBroker();
    StartBridgeOnline();
    struct Case {
        char Socket;
        std::string Payload;
        std::string Action;
        std::string State;
    };
    // Any case is taken.
    const Case Cases[] = {{'C', "ON", "On", "ON"}, {'A', "off", "Off", "OFF"}, {'D', "On", "On", "ON"}};
    size_t Count = 0;
    for (const Case& c : Cases) {
        auto States = Subscribe({StateTopic(c.Socket)});
        Publish(SetTopic(c.Socket), c.Payload);
        ASSERT_TRUE(States->WaitFor(StateTopic(c.Socket), c.State, LONG_WAIT)) << c.Payload << BridgeErrors();
        ++Count;
        const auto Seen = Presses();
        ASSERT_EQ(Seen.size(), Count) << c.Payload;
        EXPECT_EQ(Seen.back().Sockets, std::string(1, c.Socket));
        EXPECT_EQ(Seen.back().Action, c.Action);
        // The daemon times the hold from the requests' arrival.
        EXPECT_GE(Seen.back().HoldMs, 300);
        EXPECT_LT(Seen.back().HoldMs, 1300);
        // Retained: a later client is told too.
        auto Late = Subscribe({StateTopic(c.Socket)});
        const auto Kept = Late->Next(5s);
        ASSERT_TRUE(Kept);
        EXPECT_TRUE(Kept->Retained);
        EXPECT_EQ(Kept->Payload, c.State);
    }
    for (const auto& Request : ReadRequests(DaemonLogPath)) {
        EXPECT_TRUE(Request.ResponseExpected) << Request.Payload;
    }
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses().size(), Count);
    ExpectLinesReleased();
    // One line per press.
    const std::string Errors = BridgeErrors();
    for (const char* Line : {"socket C ON: pressed\n", "socket A OFF: pressed\n", "socket D ON: pressed\n"}) {
        const size_t At = Errors.find(Line);
        EXPECT_NE(At, std::string::npos) << Line << Errors;
        EXPECT_EQ(Errors.find(Line, At + 1), std::string::npos) << Line << Errors;
    }
}

TEST_F(BridgeTest, ABadPayloadIsLoggedWithItsTopicAndPressesNothing)
{
    StartBroker();
    StartBridgeOnline();
    const std::string Long(200, 'X');
    struct Case {
        std::string Payload;
        std::string Logged;
    };
    // (An empty payload is how a retained message is cleared: LogRowsTest.)
    const Case Cases[] = {
        {"1", "ignored '1' on plonder/b6E/socket/B/set"},
        {"TRUE", "ignored 'TRUE' on plonder/b6E/socket/B/set"},
        {"ONN", "ignored 'ONN' on plonder/b6E/socket/B/set"},
        {Long, "ignored '" + std::string(64, 'X') + "... (200 bytes)' on plonder/b6E/socket/B/set"},
    };
    for (const Case& c : Cases) {
        Publish(SetTopic('B'), c.Payload);
        EXPECT_TRUE(WaitForBridgeLine(c.Logged, 10s)) << c.Payload << "\n" << BridgeErrors();
    }
    EXPECT_EQ(BridgeErrors().find(std::string(65, 'X')), std::string::npos) << "a long payload echoed whole";
    // A socket that does not exist is no command either.
    Publish("plonder/b6E/socket/E/set", "ON");
    EXPECT_TRUE(WaitForBridgeLine("ignored a message on plonder/b6E/socket/E/set", 10s)) << BridgeErrors();
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses().size(), 0u);
}

TEST_F(BridgeTest, ABurstOfAThousandCommandsMakesAtMostTwoPressesTheNewestWinsAndNoMemory)
{
    StartBroker();
    // The figure is about what the bridge keeps, not what AddressSanitizer holds back in its
    // quarantine of freed blocks.
    const char* Asan = std::getenv("ASAN_OPTIONS");
    StartBridgeOnline({}, TChildOptions().Set(std::string("ASAN_OPTIONS=") +
                                              (Asan != nullptr ? std::string(Asan) + ":" : "") +
                                              "quarantine_size_mb=0"));
    // One press first, so that the figure holds what a press needs once.
    auto States = Subscribe({StateTopic('C')});
    Publish(SetTopic('C'), "OFF");
    ASSERT_TRUE(States->WaitFor(StateTopic('C'), "OFF", LONG_WAIT));
    const long Before = Bridge->ResidentKiB();

    // The board confirms each request a second late, so that the whole burst arrives while the
    // press it starts is still under way, however slowly the broker hands it on.
    // Then a user taps D on and off again: the newest command waiting is the one pressed, once
    // C's press, which takes four answers, is done.
    ASSERT_EQ((*Control)("delay 1000"), "ok");
    Publish(SetTopic('C'), "ON", {"--repeat", "1000"});
    ASSERT_TRUE(WaitForRequest("61046f01", LONG_WAIT, 2));
    auto StatesOfD = Subscribe({StateTopic('D')});
    Publish(SetTopic('D'), "ON");
    Publish(SetTopic('D'), "OFF");
    ASSERT_TRUE(States->WaitFor(StateTopic('C'), "ON", LONG_WAIT)) << BridgeErrors();
    ASSERT_TRUE(StatesOfD->WaitFor(StateTopic('D'), std::nullopt, LONG_WAIT)) << BridgeErrors();
    ASSERT_EQ((*Control)("clear"), "ok");
    std::this_thread::sleep_for(QUIET);
    const auto Seen = Presses();
    std::vector<std::string> OfC, OfD;
    for (size_t i = 1; i < Seen.size(); ++i) {
        const TPress& Press = Seen[i];
        (Press.Sockets == "C" ? OfC : OfD).push_back(Press.Sockets + " " + Press.Action);
    }
    ASSERT_GE(OfC.size(), 1u);
    EXPECT_LE(OfC.size(), 2u) << "the burst made " << OfC.size() << " presses";
    EXPECT_EQ(OfC, std::vector<std::string>(OfC.size(), "C On"));
    EXPECT_EQ(OfD, std::vector<std::string>{"D Off"}) << "a command waiting was not replaced by a newer one";
    const long After = Bridge->ResidentKiB();
    std::printf("bridge resident %ld KiB before the burst, %ld KiB after\n", Before, After);
    EXPECT_LT(After - Before, RESIDENT_GROWTH_KIB);
    ExpectLinesReleased();
}

TEST_F(BridgeTest, NoRetainedOrQueuedCommandPressesAtStartReconnectOrRestart)
{
    // Persistent, so that a retained command survives the broker's restart, as in a real home.
    TBrokerSettings Settings;
    Settings.Persistence = true;
    StartBroker(Settings);
    Publish(SetTopic('A'), "ON", {"-r"});
    StartBridgeOnline();
    EXPECT_TRUE(WaitForBridgeLine("ignored the retained message 'ON' on plonder/b6E/socket/A/set", 10s))
        << BridgeErrors();

    // Commands for a bridge that is away, at QoS 1: a broker would keep them for a session that
    // asked for it.
    ASSERT_EQ(StopBridge(), 0);
    Publish(SetTopic('B'), "ON");
    Publish(SetTopic('B'), "OFF", {"-q", "2"});
    StartBridgeOnline();

    // A reconnect to the broker.
    auto Watcher = Subscribe({AVAILABILITY});
    Broker->Stop();
    Broker->Start();
    Watcher = Subscribe({AVAILABILITY});
    ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT)) << BridgeErrors();
    // The bridge is back: it sees the retained command again, and ignores it again.
    auto Ignored = [this] {
        const std::string Errors = BridgeErrors();
        size_t Count = 0;
        for (size_t At = Errors.find("ignored the retained"); At != std::string::npos;
             At = Errors.find("ignored the retained", At + 1)) {
            ++Count;
        }
        return Count;
    };
    // Once at this start, once at the reconnect.
    WaitUntil([&] { return Ignored() >= 2; }, LONG_WAIT);
    EXPECT_EQ(Ignored(), 2u) << BridgeErrors();
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses().size(), 0u) << BridgeErrors();

    // It does listen: a live command presses.
    Publish(SetTopic('D'), "ON");
    ASSERT_TRUE(WaitForPresses(1));
    std::this_thread::sleep_for(QUIET);
    ASSERT_EQ(Presses().size(), 1u);
    EXPECT_EQ(Presses()[0].Sockets + " " + Presses()[0].Action, "D On");
}

TEST_F(BridgeTest, ACommandWhileTheDaemonIsDownIsDroppedNotKept)
{
    StartBroker();
    StartBridgeOnline();
    auto Watcher = Subscribe({BOARD});
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "online", LONG_WAIT));
    // The daemon goes away for 3 s.
    ASSERT_EQ((*Control)("restart 3000").rfind("ok", 0), 0u);
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "offline", LONG_WAIT)) << BridgeErrors();
    Publish(SetTopic('C'), "ON");
    EXPECT_TRUE(WaitForBridgeLine("dropped socket C ON from plonder/b6E/socket/C/set: the board cannot be reached"))
        << BridgeErrors();
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "online", LONG_WAIT)) << BridgeErrors();
    // The outage is told once when it starts and once when it ends, with how long it lasted.
    EXPECT_TRUE(WaitForBridgeLine("set up; online again after ")) << BridgeErrors();
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(Presses().size(), 0u) << BridgeErrors();
}

TEST_F(BridgeTest, ADaemonRestartDuringAPressReleasesTheLinesDropsTheCommandWaitingAndGoesOfflineThenOnline)
{
    StartBroker();
    StartBridgeOnline();
    auto Watcher = Subscribe({BOARD, StateTopic('C'), StateTopic('B'), StateTopic('D')});
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "online", LONG_WAIT));
    // Each answer a second late holds the press open whatever the load: a command for D waits
    // behind it, and the daemon goes away once the socket line is being released.
    ASSERT_EQ((*Control)("delay 1000"), "ok");
    Publish(SetTopic('C'), "ON");
    ASSERT_TRUE(WaitForRequest("61046f01"));
    Publish(SetTopic('D'), "ON");
    ASSERT_TRUE(WaitForRequest("61046f00", LONG_WAIT, 2));
    ASSERT_EQ((*Control)("restart 500").rfind("ok", 0), 0u);
    ASSERT_EQ((*Control)("clear"), "ok");
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "offline", LONG_WAIT)) << BridgeErrors();
    ASSERT_TRUE(Watcher->WaitFor(BOARD, "online", LONG_WAIT)) << BridgeErrors();
    ExpectLinesReleased();
    EXPECT_TRUE(WaitForBridgeLine("socket C ON failed")) << BridgeErrors();
    EXPECT_TRUE(WaitForBridgeLine("dropped socket D ON: the board cannot be reached")) << BridgeErrors();
    // And it presses again, only what it is asked after the outage.
    Publish(SetTopic('B'), "ON");
    EXPECT_TRUE(Watcher->WaitFor(StateTopic('B'), "ON", LONG_WAIT)) << BridgeErrors();
    for (const auto& Message : Watcher->Seen) {
        if (Message.Topic == StateTopic('C')) {
            // It may have reached the board: unknown, never ON or OFF.
            EXPECT_EQ(Message.Payload, "None") << "a state for a press that failed";
        }
        EXPECT_NE(Message.Topic, StateTopic('D')) << "a command kept across the outage: " << Message.Payload;
    }
    ASSERT_EQ(Presses().size(), 2u) << BridgeErrors();
    EXPECT_EQ(Presses()[1].Sockets + " " + Presses()[1].Action, "B On");
}

TEST_F(BridgeTest, ABrokerRestartGetsDiscoveryAndAvailabilityAgainAndCommandsWork)
{
    StartBroker();
    StartBridgeOnline();
    Broker->Stop();
    // A broker without memory: everything it holds afterwards the bridge sent again.
    Broker->Start();
    auto Watcher = Subscribe();
    ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT)) << BridgeErrors();
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        const std::string Topic = std::string("homeassistant/switch/plonder_b6E_") + Socket + "/config";
        bool Found = false;
        for (const auto& Message : Watcher->Seen) {
            Found = Found || Message.Topic == Topic;
        }
        if (!Found) {
            EXPECT_TRUE(Watcher->WaitFor(Topic, std::nullopt, 5s)) << Topic;
        }
    }
    Publish(SetTopic('C'), "ON");
    EXPECT_TRUE(Watcher->WaitFor(StateTopic('C'), "ON", LONG_WAIT)) << BridgeErrors();
    EXPECT_EQ(Presses().size(), 1u);
    EXPECT_TRUE(WaitForBridgeLine("lost the broker at 127.0.0.1:" + std::to_string(Broker->Port())));
}

TEST_F(BridgeTest, SigtermDuringAPressFinishesItSaysOfflineAndExitsZero)
{
    TBrokerSettings Settings;
    Settings.LogPackets = true;
    StartBroker(Settings);
    StartBridgeOnline();
    auto Watcher = Subscribe({AVAILABILITY, StateTopic('C')});
    ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT));
    Publish(SetTopic('C'), "ON");
    ASSERT_TRUE(WaitForRequest("62026f01"));
    const size_t Mark = Broker->LogMark();
    EXPECT_EQ(StopBridge(SIGTERM), 0);
    const auto Seen = Presses();
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Sockets + " " + Seen[0].Action, "C On");
    EXPECT_GE(Seen[0].HoldMs, 300);
    ExpectLinesReleased();
    ASSERT_TRUE(Watcher->WaitFor(StateTopic('C'), "ON", LONG_WAIT));
    ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "offline", LONG_WAIT));
    // Retained, and said by the bridge itself: its last will, which the broker would send for a
    // bridge that left without a word, reads the same.
    auto Late = Subscribe({AVAILABILITY});
    const auto Kept = Late->Next(5s);
    ASSERT_TRUE(Kept);
    EXPECT_EQ(Kept->Payload, "offline");
    EXPECT_TRUE(Kept->Retained);
    const std::string BrokerLog = ReadWholeFile(Broker->LogPath());
    const size_t StateAt = BrokerLog.rfind("'plonder/b6E/socket/C/state'");
    ASSERT_NE(StateAt, std::string::npos) << BrokerLog;
    EXPECT_TRUE(std::regex_search(BrokerLog.substr(StateAt),
                                  std::regex("Received PUBLISH from [^ ]+ \\(d0, q[012], r1, m[0-9]+, "
                                             "'plonder/b6E/availability', \\.\\.\\. \\(7 bytes\\)\\)")))
        << BrokerLog;
    ExpectOfflineSaidByTheBridge(Mark);
}

} // namespace
} // namespace mqtttest
