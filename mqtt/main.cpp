#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include <deviceaccess/connection/WakeEvent.h>

#include "mqtt/Bridge.h"
#include "mqtt/BridgeOptions.h"
#include "mqtt/Forget.h"
#include "mqtt/MqttClient.h"
#include "notify/ServiceLog.h"
#include "notify/ServiceNotify.h"
#include "stopsignals/StopSignals.h"

using deviceaccess::detail::TWakeEvent;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Stops the bridge: the press in progress finishes; then the board's thread ends at once and is
// joined, and the broker is told 'offline' and given 0.7 s to acknowledge it, which a further
// signal cuts short. Every thread is joined before it returns, so the process then ends by
// returning from main. False when the stop failed.
bool StopBridge(TBridge& Bridge, TStopSignals& Signals)
{
    // Nothing cuts a press short: further signals wait in the signalfd meanwhile.
    Bridge.StopPresses();
    TWakeEvent Done;
    std::atomic<bool> Finished{false};
    std::atomic<bool> Failed{false};
    std::thread Stopper([&] {
        try {
            Bridge.Stop();
        } catch (const std::exception& Error) {
            LogError(std::string("the stop failed: ") + Error.what());
            Failed.store(true);
        }
        Finished.store(true);
        Done.Raise();
    });
    try {
        while (!Finished.load()) {
            if (const std::optional<int> Again = Signals.WaitFor(std::chrono::hours(1), Done.Descriptor())) {
                LogWarning(std::string(TStopSignals::Name(*Again)) + " again: stopping at once");
                Bridge.Hurry();
            }
        }
    } catch (const std::exception& Error) {
        // The signals cannot be read any more: the stop ends within its bounds all the same.
        LogError(Error.what());
        Failed.store(true);
    }
    Stopper.join();
    return !Failed.load();
}

// --forget: the topics cleared on standard output, one a line.
int Forget(const TBridgeOptions& Options, const std::string& Password)
{
    try {
        TMqttLibrary Library;
        const std::vector<std::string> Cleared = ForgetBoard(Library, Options, Password);
        for (const auto& Topic : Cleared) {
            std::cout << Topic << '\n';
        }
        std::cout << std::flush;
        const std::string Broker = "the broker at " + Options.MqttHost + ":" + std::to_string(Options.MqttPort);
        LogInfo(Cleared.empty() ? Broker + " kept nothing retained for the board " + Options.UID
                                : "cleared " + std::to_string(Cleared.size()) + " retained messages of the board " +
                                      Options.UID + " at " + Broker);
    } catch (const std::exception& Error) {
        LogError(Error.what());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

} // namespace

int main(int argc, char** argv)
{
    SetLogProgram("plonder-mqtt");
    TBridgeOptions Options;
    std::string Password;
    try {
        Options = ParseBridgeOptions(argc, argv);
        if (!Options.Help && !Options.Version && !Options.MqttPasswordFile.empty()) {
            Password = ReadPasswordFile(Options.MqttPasswordFile);
        }
    } catch (const EUsage& Error) {
        // The error as an error line (in the journal: at its priority, with no name of ours); the
        // usage text after it is for the reader of a terminal.
        LogError(Error.what());
        std::cerr << BridgeUsage() << std::endl;
        return EXIT_USAGE;
    }
    if (Options.Help) {
        std::cout << BridgeHelp() << std::endl;
        return EXIT_OK;
    }
    if (Options.Version) {
        std::cout << BridgeVersion() << std::endl;
        return EXIT_OK;
    }

    signal(SIGPIPE, SIG_IGN);
    if (Options.Forget) {
        const int Status = Forget(Options, Password);
        std::fill(Password.begin(), Password.end(), '\0');
        return Status;
    }
    try {
        // Before any thread starts: see TStopSignals.
        TStopSignals Signals;
        TMqttLibrary Library;
        TBridge Bridge(Library, Options, Password);
        std::fill(Password.begin(), Password.end(), '\0');
        Bridge.Start();
        const int Signal = Signals.Wait();
        LogInfo(std::string("stopping on ") + TStopSignals::Name(Signal));
        NotifyStopping();
        if (!StopBridge(Bridge, Signals)) {
            return EXIT_FAILED;
        }
    } catch (const std::exception& Error) {
        LogError(Error.what());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
