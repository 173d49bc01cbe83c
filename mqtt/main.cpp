#include <signal.h>
#include <unistd.h>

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
#include "mqtt/Log.h"
#include "mqtt/MqttClient.h"
#include "notify/ServiceNotify.h"
#include "stopsignals/StopSignals.h"

using deviceaccess::detail::TWakeEvent;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// How long the stop may take once no press is in progress: saying offline, leaving the broker
// and the daemon.
constexpr std::chrono::milliseconds STOP_LIMIT{1000};

// Ends the process without destroying what a thread still uses: a stop that was cut short, or the
// board's thread left in a connect or request. No line is held by then: the presses were stopped
// first.
[[noreturn]] void EndNow(int Status)
{
    _exit(Status);
}

// The same, from StopWithin while its stopper may still run: detached, so that a stopper that
// ends at this moment is not a thread left unjoined; its references stay valid, since this frame
// is never left.
[[noreturn]] void EndNow(std::thread& Stopper, int Status)
{
    Stopper.detach();
    EndNow(Status);
}

// Stops the bridge: the press in progress finishes, whatever else it waits for ends within
// STOP_LIMIT, or at once on a further signal. Returns only when the bridge stopped completely.
void StopWithin(TBridge& Bridge, TStopSignals& Signals)
{
    // Nothing cuts a press short: further signals wait in the signalfd meanwhile.
    Bridge.StopPresses();
    TWakeEvent Done;
    std::atomic<bool> Finished{false};
    bool Complete = false;
    bool Failed = false;
    std::thread Stopper([&] {
        try {
            Complete = Bridge.Stop();
        } catch (const std::exception& Error) {
            LogError(std::string("the stop failed: ") + Error.what());
            Failed = true;
        }
        Finished.store(true);
        Done.Raise();
    });
    const auto Deadline = std::chrono::steady_clock::now() + STOP_LIMIT;
    try {
        for (;;) {
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
            const std::optional<int> Again =
                Signals.WaitFor(std::max(Left, std::chrono::milliseconds(0)), Done.Descriptor());
            if (Finished.load()) {
                break;
            }
            if (Again) {
                LogWarning(std::string(TStopSignals::Name(*Again)) + " again: stopping at once");
                EndNow(Stopper, EXIT_OK);
            }
            if (std::chrono::steady_clock::now() >= Deadline) {
                LogWarning("the stop took longer than " + std::to_string(STOP_LIMIT.count()) + " ms: stopping at once");
                EndNow(Stopper, EXIT_OK);
            }
        }
    } catch (const std::exception& Error) {
        LogError(Error.what());
        EndNow(Stopper, EXIT_FAILED);
    }
    Stopper.join();
    if (Failed) {
        EndNow(EXIT_FAILED);
    }
    if (!Complete) {
        EndNow(EXIT_OK);
    }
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
        StopWithin(Bridge, Signals);
    } catch (const std::exception& Error) {
        LogError(Error.what());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
