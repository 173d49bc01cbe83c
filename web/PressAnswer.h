#pragma once

// How one of the service's presses ended, as the API answers it (see press/PressErrors.h for what
// each leaves on the board): Done when every request was confirmed; Busy when another program held
// the press lock; Unreachable when the daemon or the board could not be had; LineNotReady when the
// look found a line that its set-up cannot free. Nothing was pressed in those three. CutShort when
// a true request may have reached the board: the socket's state is unknown.
enum class EPressAnswer { Done, Busy, Unreachable, LineNotReady, CutShort };
