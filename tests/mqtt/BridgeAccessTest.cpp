// Catches a bridge that takes a bad command line, shows its broker password to anyone (a command
// line, its log, the broker's log), connects to a broker whose certificate its CA did not sign,
// or cannot reach a broker that wants a password or TLS.
#include <dirent.h>

#include "tests/mqtt/BridgeFixture.h"

namespace mqtttest {
namespace {

// Every process's command line, as ps shows it to every user.
std::string AllCommandLines()
{
    // Arguments in cmdline are separated by NUL bytes, which std::string keeps, so a search still
    // finds text lying within one argument. The newline after each process stops the end of one
    // command line and the start of the next from forming a false match.
    std::string All;
    DIR* Proc = opendir("/proc");
    if (Proc == nullptr) {
        return All;
    }
    while (const dirent* Entry = readdir(Proc)) {
        // Only the entries of /proc that start with a digit are processes.
        if (Entry->d_name[0] < '0' || Entry->d_name[0] > '9') {
            continue;
        }
        // A process can end between the listing and this open; the stream then yields nothing and
        // the scan goes on.
        std::ifstream File(std::string("/proc/") + Entry->d_name + "/cmdline");
        All += std::string((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>()) + "\n";
    }
    closedir(Proc);
    return All;
}

TEST(BridgeOptionsTest, BadValuesExitWithTwoNamingTheOption)
{
    struct Case {
        std::vector<std::string> Args;
        std::string Named;
    };
    const Case Cases[] = {
        {{"--port", "0"}, "--port"},
        {{"--port", "65536"}, "--port"},
        {{"--mqtt-port", "x"}, "--mqtt-port"},
        {{"--uid", "b6E!"}, "--uid"},
        {{"--host", ""}, "--host"},
        // The library reaches the daemon over IPv4 only; the broker may have an IPv6 address.
        {{"--host", "1.2.3.4.5"}, "--host must be a host name or an IPv4 address"},
        {{"--host", "::1"}, "--host"},
        {{"--uid", "11111111111111111b6E"}, "--uid"},
        {{"--mqtt-host", "a b"}, "--mqtt-host"},
        {{"--mqtt-host", "1.2.3.4.5"}, "--mqtt-host must be a host name or an IP address"},
        {{"--mqtt-host", "::g"}, "--mqtt-host"},
        {{"--topic-prefix", "plonder/#"}, "--topic-prefix"},
        {{"--topic-prefix", "/plonder"}, "--topic-prefix"},
        {{"--discovery-prefix", "home+assistant"}, "--discovery-prefix"},
        {{"--name", ""}, "--name"},
        // What libmosquitto refuses in a topic or a user name, which the bridge would otherwise
        // meet only once running: non-characters, a surrogate, overlong forms, a C1 control
        // character, a code point past U+10FFFF, a sequence cut short.
        {{"--topic-prefix", "plonder\xef\xbf\xbf"}, "--topic-prefix must be UTF-8 text"}, // U+FFFF
        {{"--topic-prefix", "plonder\xef\xbf\xbe"}, "--topic-prefix must be UTF-8 text"}, // U+FFFE
        {{"--topic-prefix", "plonder\xf0\x9f\xbf\xbf"}, "--topic-prefix must be UTF-8 text"}, // U+1FFFF
        {{"--discovery-prefix", "ha\xef\xb7\x90"}, "--discovery-prefix must be UTF-8 text"}, // U+FDD0
        {{"--discovery-prefix", "ha\xef\xb7\xaf"}, "--discovery-prefix must be UTF-8 text"}, // U+FDEF
        {{"--topic-prefix", "plonder\xed\xa0\x80"}, "--topic-prefix must be UTF-8 text"},  // U+D800
        {{"--topic-prefix", "plonder\xc0\xaf"}, "--topic-prefix must be UTF-8 text"},      // '/' in two bytes
        {{"--topic-prefix", "plonder\xe0\x80\xaf"}, "--topic-prefix must be UTF-8 text"}, // '/' in three
        {{"--topic-prefix", "plonder\xc2\x85"}, "--topic-prefix must be UTF-8 text"},      // U+0085
        {{"--topic-prefix", "plonder\xf4\x90\x80\x80"}, "--topic-prefix must be UTF-8 text"}, // U+110000
        {{"--topic-prefix", "plonder\xe2\x82"}, "--topic-prefix must be UTF-8 text"},
        {{"--mqtt-user", "plonder\xef\xbf\xbf"}, "--mqtt-user"},
        {{"--name", "Plonder \xed\xa0\x80"}, "--name"},
        {{"--mqtt-user", "u", "--mqtt-password-file", "/nonexistent/password"}, "--mqtt-password-file"},
        {{"--mqtt-password-file", "/etc/hostname"}, "--mqtt-password-file needs --mqtt-user"},
        {{"--mqtt-cafile", "/nonexistent/ca.pem"}, "--mqtt-cafile"},
        {{"--no-such-option"}, "no-such-option"},
        {{"extra"}, "unexpected argument 'extra'"},
    };
    for (const Case& c : Cases) {
        std::vector<std::string> Args = {MQTT_PATH};
        Args.insert(Args.end(), c.Args.begin(), c.Args.end());
        const TRunResult Result = RunToEnd(Args, 30s);
        EXPECT_EQ(Result.Exit, 2) << c.Named << ": " << Result.Errors;
        EXPECT_EQ(Result.Errors.rfind("plonder-mqtt: ", 0), 0u) << Result.Errors;
        EXPECT_NE(Result.Errors.find(c.Named), std::string::npos) << Result.Errors;
        EXPECT_EQ(Result.Output, "");
    }
    const TRunResult Help = RunToEnd({MQTT_PATH, "--help"}, 30s);
    EXPECT_EQ(Help.Exit, 0);
    for (const char* Option : {"--mqtt-password-file", "--mqtt-cafile", "--topic-prefix", "--discovery-prefix"}) {
        EXPECT_NE(Help.Output.find(Option), std::string::npos) << Option;
    }
}

// The other side of the table above: text beyond ASCII that MQTT takes is taken as given.
TEST_F(BridgeTest, PrefixesAndANameBeyondAsciiReachTheBrokerAsGiven)
{
    StartBroker();
    const std::string Prefix = "küche/𝄞";
    const std::string Discovery = "hä";
    const std::string Name = "Küche ☕";
    StartBridge({"--topic-prefix", Prefix, "--discovery-prefix", Discovery, "--name", Name});
    const std::string Availability = Prefix + "/b6E/availability";
    const std::string Config = Discovery + "/switch/plonder_b6E_a/config";
    auto Watcher = Subscribe({Availability, Config});
    ASSERT_TRUE(Watcher->WaitFor(Availability, "online", LONG_WAIT)) << BridgeErrors();
    std::optional<TMessage> Announced;
    for (const auto& Message : Watcher->Seen) {
        if (Message.Topic == Config) {
            Announced = Message;
        }
    }
    if (!Announced) {
        Announced = Watcher->WaitFor(Config, std::nullopt, 5s);
    }
    ASSERT_TRUE(Announced) << "no config on " << Config;
    EXPECT_EQ(nlohmann::json::parse(Announced->Payload)["device"]["name"], Name);
    ASSERT_EQ(StopBridge(), 0);
}

TEST_F(BridgeTest, APasswordFileReachesABrokerThatWantsOneAndThePasswordShowsNowhere)
{
    const std::string Password = "pl0nder-Secret-7741";
    const std::string Wrong = "wrong-Secret-5512";
    TBrokerSettings Settings;
    Settings.Users = {{"plonder", Password}};
    StartBroker(Settings);
    const std::string Good = Directory + "/password";
    const std::string Bad = Directory + "/wrong-password";
    std::ofstream(Good) << Password << "\n";
    std::ofstream(Bad) << Wrong << "\n";

    StartBridge({"--mqtt-user", "plonder", "--mqtt-password-file", Good});
    auto Watcher = Subscribe({AVAILABILITY}, {"-u", "plonder", "-P", Password});
    ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT)) << BridgeErrors();
    // mosquitto_sub carries it in its own arguments; the bridge must not.
    Watcher.reset();
    EXPECT_EQ(AllCommandLines().find(Password), std::string::npos);
    Publish(SetTopic('C'), "ON", {"-u", "plonder", "-P", Password});
    ASSERT_TRUE(WaitForPresses(1)) << BridgeErrors();
    ASSERT_EQ(StopBridge(), 0);

    // Refused: said on stderr, the password still nowhere.
    StartBridge({"--mqtt-user", "plonder", "--mqtt-password-file", Bad});
    EXPECT_TRUE(WaitForBridgeLine("not authorised")) << BridgeErrors();
    EXPECT_EQ(AllCommandLines().find(Wrong), std::string::npos);
    ASSERT_EQ(StopBridge(), 0);
    for (const std::string& Secret : {Password, Wrong}) {
        for (int Run = 1; Run <= BridgeRuns; ++Run) {
            const std::string Errors = ReadWholeFile(Directory + "/bridge." + std::to_string(Run) + ".err");
            EXPECT_EQ(Errors.find(Secret), std::string::npos) << Errors;
        }
        EXPECT_EQ(ReadWholeFile(Broker->LogPath()).find(Secret), std::string::npos);
    }
    EXPECT_EQ(Presses().size(), 1u);
}

// The broker keeps one certificate throughout, and only the CA file given to the bridge changes.
// The first run must connect and carry out a command; the second must fail verification and never
// report a connection.
TEST_F(BridgeTest, TlsConnectsWithTheBrokersCaAndRefusesAnotherSayingWhy)
{
    TBrokerSettings Settings;
    Settings.Tls = brokertest::MakeCertificates(Directory, "broker");
    // A second, separate set of certificates: its CA file is valid in itself but did not sign what
    // the broker presents.
    const auto Other = brokertest::MakeCertificates(Directory, "other");
    StartBroker(Settings);
    const std::vector<std::string> Client = {"-h", "localhost", "--cafile", Settings.Tls->CaFile};

    StartBridge({"--mqtt-host", "localhost", "--mqtt-cafile", Settings.Tls->CaFile}, false);
    auto Watcher = Subscribe({AVAILABILITY, StateTopic('C')}, Client);
    ASSERT_TRUE(Watcher->WaitFor(AVAILABILITY, "online", LONG_WAIT)) << BridgeErrors();
    Publish(SetTopic('C'), "ON", Client);
    // The state is awaited before the bridge is stopped, so that the command isn't cut off
    // halfway.
    ASSERT_TRUE(Watcher->WaitFor(StateTopic('C'), "ON", LONG_WAIT)) << BridgeErrors();
    ASSERT_EQ(StopBridge(), 0);

    StartBridge({"--mqtt-host", "localhost", "--mqtt-cafile", Other.CaFile}, false);
    EXPECT_TRUE(WaitForBridgeLine("certificate verify failed")) << BridgeErrors();
    // Checked only after the verification error has appeared; earlier, the absence of this line
    // could just mean that the bridge had not tried yet.
    EXPECT_EQ(BridgeErrors().find("connected to the broker"), std::string::npos) << BridgeErrors();
    ASSERT_EQ(StopBridge(), 0);
    EXPECT_EQ(Presses().size(), 1u);
}

} // namespace
} // namespace mqtttest
