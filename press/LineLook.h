#pragma once

#include <string>

namespace deviceaccess {
class TKippelVexa;
}

// The one rule that decides whether a press is safe: the board, not any program's memory of its
// own presses, says whether one of the six switching lines is held. Another program's press cut
// short, a board that dropped off its daemon, a program killed in its hold: whatever left a line
// true, or the board's power-up that leaves every line an input, the look sees it.

// Reads both ports' configuration (GetPortConfiguration 'a', then 'b', each response awaited: the
// board answers a read only after it applied every request before it on the connection) and
// returns the lines of the six that are not an output at false, as "a1 held, b0 an input", or an
// empty text when none.
std::string LinesNotReady(deviceaccess::TKippelVexa& IO);

// The look before a press: when a line is not ready, the six-line set-up (ConfigureSwitchLines) and
// a second read; a line still not ready then raises ELineNotReadyException naming it and the board
// UID. Returns whether the set-up was needed. Errors of the calls pass on; none of them can have
// switched a socket, as the look drives no line true.
bool LookAtLines(deviceaccess::TKippelVexa& IO, const std::string& UID);
