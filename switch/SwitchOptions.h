#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options/DaemonOptions.h"

// One SOCKET STATE pair of the command line: Device 'a' to 'd', State 0 (Off) or 1 (On).
struct TSwitchCommand {
    char Device;
    int32_t State;
};

struct TSwitchOptions : TDaemonOptions {
    uint32_t TimeoutMs = 0;
    std::vector<TSwitchCommand> Commands;
    // --status: print the board's record instead of pressing; --json: as JSON.
    bool Status = false;
    bool Json = false;
    bool Help = false;
    bool Version = false;
};

// Raises EUsage for anything that is not a valid command line. With --help or --version, Help
// or Version is set and the rest may be left unchecked.
TSwitchOptions ParseSwitchOptions(int argc, char** argv);

std::string SwitchUsage();
std::string SwitchHelp();
// "plonder-switch 2.0.0"
std::string SwitchVersion();
