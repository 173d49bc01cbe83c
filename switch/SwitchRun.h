#pragma once

#include <ostream>

#include "switch/SwitchOptions.h"

inline constexpr int SWITCH_EXIT_OK = 0;
inline constexpr int SWITCH_EXIT_USAGE = 2;
inline constexpr int SWITCH_EXIT_UNREACHABLE = 3;
inline constexpr int SWITCH_EXIT_BOARD = 4;

// Connects, checks that the board answers, makes the six lines outputs at false and presses
// each pair in order, with every request confirmed by the board. Returns the exit status and
// writes what went wrong, if anything, to Errors.
int RunSwitch(const TSwitchOptions& Options, std::ostream& Errors);
