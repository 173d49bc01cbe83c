// From the moment a connected publisher hands "ON" or "OFF" to the broker (libmosquitto, QoS 1) to
// the daemon's receipt of the press's first request, through plonder-mqtt and a mosquitto of our
// own (with set_tcp_nodelay; then with mosquitto's default, back to back and a second apart);
// beside it, the same press made by plonder-switch, its process start included. Times come
// from the system clock, which the daemon's log uses too. Passes with a median under 5 ms.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "tests/support/Broker.h"
#include "bench/PressTiming.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonLog.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/SimProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace presstiming;
constexpr int COMMANDS = 200;
// At a user's pace: a command a second apart.
constexpr int PACED_COMMANDS = 30;
constexpr double TARGET_MEDIAN_MS = 5.0;

// A publisher that stays connected, as a home-automation system is.
class TPublisher {
public:
    explicit TPublisher(uint16_t Port)
    {
        mosquitto_lib_init();
        Client = mosquitto_new(nullptr, true, nullptr);
        if (Client == nullptr || mosquitto_connect(Client, "127.0.0.1", Port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(Client) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("the publisher cannot connect to the broker");
        }
    }
    ~TPublisher()
    {
        mosquitto_disconnect(Client);
        mosquitto_loop_stop(Client, false);
        mosquitto_destroy(Client);
        mosquitto_lib_cleanup();
    }
    void Publish(const std::string& Topic, const std::string& Payload)
    {
        if (mosquitto_publish(Client, nullptr, Topic.c_str(), static_cast<int>(Payload.size()), Payload.data(), 1,
                              false) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("publish failed");
        }
    }

private:
    mosquitto* Client = nullptr;
};

// Starts a broker in Directory and the shipped bridge against the daemon on DaemonPort, then
// sends Commands, ON and OFF in turn, each after the previous press's state came back and Pause
// later: the latency of each, from the publish to the daemon's receipt of the press's first
// request. Seen is the index in the daemon's log from which on requests are new.
std::vector<double> MeasureBridge(const std::string& Directory, const std::string& Log, uint16_t DaemonPort,
                                  bool NoDelay, int Commands, std::chrono::milliseconds Pause, size_t& Seen)
{
    std::filesystem::create_directories(Directory);
    brokertest::TBrokerSettings Settings;
    Settings.NoDelay = NoDelay;
    brokertest::TBroker Broker(Directory, Settings);
    TChildProcess Bridge({MQTT_PATH, "--port", std::to_string(DaemonPort), "--mqtt-host", "127.0.0.1",
                          "--mqtt-port", std::to_string(Broker.Port())},
                         TChildOptions().Errors(TErrors::File, Directory + "/bridge.err"));
    brokertest::TSubscriber Availability(Broker.Port(), {"plonder/b6E/availability"});
    if (!Availability.WaitFor("plonder/b6E/availability", "online", 30s)) {
        throw std::runtime_error("the bridge did not come online");
    }
    std::vector<double> Latencies;
    {
        TPublisher Publisher(Broker.Port());
        // Waiting on the bridge's state message, not on the log, keeps this process off the
        // processor while the command travels.
        brokertest::TSubscriber States(Broker.Port(), {"plonder/b6E/socket/C/state"});
        // Unmeasured, until the subscriber is known to hear the states.
        bool Heard = false;
        for (int Try = 0; Try < 10 && !Heard; ++Try) {
            Publisher.Publish("plonder/b6E/socket/C/set", "OFF");
            Heard = States.WaitFor("plonder/b6E/socket/C/state", "OFF", 3s).has_value();
        }
        if (!Heard) {
            throw std::runtime_error("no state message from the bridge");
        }
        std::this_thread::sleep_for(1s);
        Seen = ReadRequests(Log).size();
        for (int Command = 0; Command < Commands; ++Command) {
            std::this_thread::sleep_for(Pause);
            const bool On = Command % 2 == 0;
            const int64_t Handed = NowUs();
            Publisher.Publish("plonder/b6E/socket/C/set", On ? "ON" : "OFF");
            if (!States.WaitFor("plonder/b6E/socket/C/state", On ? "ON" : "OFF", 20s)) {
                throw std::runtime_error("no state after command " + std::to_string(Command));
            }
            Latencies.push_back(PressArrived(Log, Seen, On, Handed));
        }
    }
    Bridge.Stop(SIGTERM);
    return Latencies;
}

} // namespace

int main()
{
    if (const std::string& WhyNot = EnterPrivateNetwork(); !WhyNot.empty()) {
        std::fprintf(stderr, "bench_mqtt_latency: needs a private network namespace: %s\n", WhyNot.c_str());
        return 1;
    }
    try {
        std::string Directory = std::string(BENCH_SCRATCH_DIRECTORY) + "/run.XXXXXX";
        if (mkdtemp(Directory.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        const std::string Log = Directory + "/vexasim.jsonl";
        simtest::TSimProcess Daemon({"--quiet", "--log", Log});
        size_t Seen = 0;
        // Configured as docs/testing.md and the README advise for a broker that carries switch
        // commands: without set_tcp_nodelay a command sent right after the previous press's state
        // can wait for the delayed acknowledgement of the packet before it. A user's pace, a
        // command a second apart, is measured with mosquitto's default too.
        const std::vector<double> Bridged =
            MeasureBridge(Directory + "/nodelay", Log, Daemon.Port, true, COMMANDS, 0ms, Seen);
        const std::vector<double> DefaultBackToBack =
            MeasureBridge(Directory + "/default", Log, Daemon.Port, false, COMMANDS, 0ms, Seen);
        const std::vector<double> DefaultUserPace =
            MeasureBridge(Directory + "/pace", Log, Daemon.Port, false, PACED_COMMANDS, 1000ms, Seen);

        const std::vector<double> Switched = MeasurePlonderSwitch(SWITCH_PATH, Daemon.Port, Log, Seen, COMMANDS);

        std::printf("commands                                     %d each, %d a second apart\n", COMMANDS,
                    PACED_COMMANDS);
        Report("publisher -> broker -> plonder-mqtt -> daemon", Bridged);
        Report("  mosquitto's default, back to back", DefaultBackToBack);
        Report("  mosquitto's default, a second apart", DefaultUserPace);
        Report("plonder-switch started -> daemon", Switched);
        const double Median = Percentile(Bridged, 0.5);
        std::printf("ratio plonder-mqtt / plonder-switch (median) = %.2f\n", Median / Percentile(Switched, 0.5));
        std::printf("target: plonder-mqtt median < %.0f ms: %s\n", TARGET_MEDIAN_MS,
                    Median < TARGET_MEDIAN_MS ? "met" : "MISSED");
        std::filesystem::remove_all(Directory);
        return Median < TARGET_MEDIAN_MS ? 0 : 1;
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "bench_mqtt_latency: %s\n", Error.what());
        return 1;
    }
}
