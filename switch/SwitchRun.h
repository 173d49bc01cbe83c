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

// Connects, checks that the board answers, and presses each pair in order, with every request
// confirmed by the board. Each press looks at the six lines first and sets them up when one is not
// an output at false, all under the board's press lock (another program's press, a lock that
// cannot be used, a line the set-up cannot free: SWITCH_EXIT_BOARD, nothing pressed). After a
// press cut short by a lost connection it connects once more within the time-out and looks at the
// lines again before it returns SWITCH_EXIT_UNREACHABLE, and says whether the lines were
// released; a press cut short otherwise is looked at over the same connection. A stop signal
// during a press, that release included, waits for it. Returns the exit status and writes what
// went wrong, if anything, to Errors, naming the request that failed. Call it before any other
// thread starts (see stopsignals/StopGate.h); on a signal between presses it ends the process
// itself.
int RunSwitch(const TSwitchOptions& Options, std::ostream& Errors);
