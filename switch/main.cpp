#include <iostream>

#include "switch/SwitchOptions.h"
#include "switch/SwitchRun.h"

int main(int argc, char** argv)
{
    TSwitchOptions Options;
    try {
        Options = ParseSwitchOptions(argc, argv);
    } catch (const EUsage& Error) {
        std::cerr << "plonder-switch: " << Error.what() << '\n' << SwitchUsage() << std::endl;
        return SWITCH_EXIT_USAGE;
    }
    if (Options.Help) {
        std::cout << SwitchHelp() << std::endl;
        return SWITCH_EXIT_OK;
    }
    return RunSwitch(Options, std::cerr);
}
