#pragma once

#include <ostream>

#include "switch/SwitchOptions.h"

inline constexpr int SWITCH_EXIT_OK = 0;
inline constexpr int SWITCH_EXIT_USAGE = 2;
inline constexpr int SWITCH_EXIT_UNREACHABLE = 3;
inline constexpr int SWITCH_EXIT_BOARD = 4;
// Plus the number of SIGHUP, SIGINT or SIGTERM (129, 130, 143): the run stopped on that signal
// after the press in progress, its release included, and made no further press. A signal that
// comes once every pair was made stops nothing: status 0.
inline constexpr int SWITCH_EXIT_SIGNAL_BASE = 128;

// Connects, checks that the board answers, makes the six lines outputs at false and presses
// each pair in order, with every request confirmed by the board and each press and set-up under
// the board's press lock (another program's press: SWITCH_EXIT_BOARD). After a connection lost
// while lines may be held, it connects once more within the time-out and sends the six-line
// set-up before it returns SWITCH_EXIT_UNREACHABLE, and says whether the lines were released.
// Returns the exit status and writes what went wrong, if anything, to Errors, naming the request
// that failed. Call it before any other thread starts (see stopsignals/StopGate.h); on a signal between
// presses it ends the process itself.
int RunSwitch(const TSwitchOptions& Options, std::ostream& Errors);
