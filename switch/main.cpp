#include <iostream>

#include "switch/SwitchOptions.h"
#include "switch/SwitchRun.h"
#include "switch/SwitchStatus.h"

int main(int argc, char** argv)
{
    TSwitchOptions Options;
    try {
        Options = ParseSwitchOptions(argc, argv);
    } catch (const std::exception& Error) {
        std::cerr << "plonder-switch: " << Error.what() << '\n' << SwitchUsage() << std::endl;
        return SWITCH_EXIT_USAGE;
    }
    if (Options.Help) {
        std::cout << SwitchHelp() << std::endl;
        return SWITCH_EXIT_OK;
    }
    if (Options.Version) {
        std::cout << SwitchVersion() << std::endl;
        return SWITCH_EXIT_OK;
    }
    if (Options.Status) {
        return ShowStatus(Options, std::cout, std::cerr);
    }
    // Every way out is a documented status: what RunSwitch does not sort out itself (a thread or
    // file descriptor the system refuses) counts as a run that could not reach the daemon.
    try {
        return RunSwitch(Options, std::cerr);
    } catch (const std::exception& Error) {
        std::cerr << "plonder-switch: " << Error.what() << std::endl;
        return SWITCH_EXIT_UNREACHABLE;
    }
}
