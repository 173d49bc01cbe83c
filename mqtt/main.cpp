#include <pthread.h>
#include <signal.h>

#include <iostream>

#include "mqtt/Bridge.h"
#include "mqtt/BridgeOptions.h"
#include "mqtt/Log.h"
#include "mqtt/MqttClient.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

} // namespace

int main(int argc, char** argv)
{
    TBridgeOptions Options;
    std::string Password;
    try {
        Options = ParseBridgeOptions(argc, argv);
        if (!Options.Help && !Options.MqttPasswordFile.empty()) {
            Password = ReadPasswordFile(Options.MqttPasswordFile);
        }
    } catch (const EUsage& Error) {
        std::cerr << "plonder-mqtt: " << Error.what() << '\n' << BridgeUsage() << std::endl;
        return EXIT_USAGE;
    }
    if (Options.Help) {
        std::cout << BridgeHelp() << std::endl;
        return EXIT_OK;
    }

    // Blocked before any thread starts, so that every thread inherits the mask and only sigwait
    // below takes these signals. A peer that goes away must not end the process either.
    sigset_t Stop;
    sigemptyset(&Stop);
    sigaddset(&Stop, SIGINT);
    sigaddset(&Stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        TMqttLibrary Library;
        TBridge Bridge(Library, Options, Password);
        std::fill(Password.begin(), Password.end(), '\0');
        Bridge.Start();
        int Signal = 0;
        sigwait(&Stop, &Signal);
        LogLine(std::string("stopping on ") + (Signal == SIGINT ? "SIGINT" : "SIGTERM"));
        Bridge.Stop();
    } catch (const std::exception& Error) {
        LogLine(Error.what());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
