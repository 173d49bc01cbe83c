#pragma once

#include <ostream>

#include "switch/SwitchOptions.h"

inline constexpr int SWITCH_EXIT_OK = 0;
inline constexpr int SWITCH_EXIT_USAGE = 2;
inline constexpr int SWITCH_EXIT_UNREACHABLE = 3;
inline constexpr int SWITCH_EXIT_BOARD = 4;
// Plus the number of SIGHUP, SIGINT or SIGTERM (129, 130, 143): the run stopped on that signal
// after the press in progress, its release included, and made no further press.
inline constexpr int SWITCH_EXIT_SIGNAL_BASE = 128;

// Connects, checks that the board answers, makes the six lines outputs at false and presses
// each pair in order, with every request confirmed by the board. Returns the exit status and
// writes what went wrong, if anything, to Errors. Call it before any other thread starts (see
// StopSignals.h); on a signal between presses it ends the process itself.
int RunSwitch(const TSwitchOptions& Options, std::ostream& Errors);
