#pragma once

#include <cstdint>
#include <string>

#include "options/DaemonOptions.h"

struct TBridgeOptions : TDaemonOptions {
    // The broker.
    std::string MqttHost;
    uint16_t MqttPort = 0;
    std::string MqttUser;
    std::string MqttPasswordFile;
    std::string MqttCaFile;
    // What the bridge calls things there.
    std::string TopicPrefix;
    std::string DiscoveryPrefix;
    std::string Name;
    // Clear what the broker keeps retained for the board, and exit (mqtt/Forget.h).
    bool Forget = false;
    bool Help = false;
    bool Version = false;
};

// Raises EUsage for anything that is not a valid command line. With --help or --version, Help or
// Version is set and the rest may be left unchecked. Files are not opened here.
TBridgeOptions ParseBridgeOptions(int argc, char** argv);

// The first line of the password file, without its line end. Raises EUsage naming the option
// (never quoting the file's content) when it cannot be read or the line is empty.
std::string ReadPasswordFile(const std::string& Path);

std::string BridgeUsage();
std::string BridgeHelp();
// "plonder-mqtt 2.0.0"
std::string BridgeVersion();
