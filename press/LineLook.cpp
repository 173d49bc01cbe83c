/*
 * Reads both ports, turns each of the six switching lines that is not an output at false into
 * text, and runs the set-up only when that text is not empty. The second read, not the set-up's
 * return, decides whether LookAtLines succeeds, so its error can name the lines the board kept. No
 * state lasts between calls.
 */
#include "press/LineLook.h"

#include <cstdint>

#include <deviceaccess/devices/KippelVexa.h>

#include "press/PressErrors.h"
#include "press/SocketSwitch.h"

using deviceaccess::TKippelVexa;

namespace {

// The six lines: port, mask, name.
struct TLine {
    char Port;
    uint8_t Mask;
    const char* Name;
};

constexpr TLine SWITCH_LINES[] = {{'a', 0x01, "a0"}, {'a', 0x02, "a1"}, {'a', 0x04, "a2"},
                                  {'a', 0x08, "a3"}, {'b', 0x01, "b0"}, {'b', 0x02, "b1"}};

} // namespace

std::string LinesNotReady(TKippelVexa& IO)
{
    // A direction bit set is an input; a value bit set on an output is a line held true.
    uint8_t Direction[2] = {0, 0};
    uint8_t Value[2] = {0, 0};
    IO.GetPortConfiguration('a', Direction[0], Value[0]);
    IO.GetPortConfiguration('b', Direction[1], Value[1]);
    std::string Lines;
    for (const TLine& Line : SWITCH_LINES) {
        const size_t Port = Line.Port == 'a' ? 0 : 1;
        // Direction is tested first, so a line with both bits set counts as an input: direction
        // 0x02 and value 0x03 on port a give "a0 held, a1 an input".
        const char* Why = (Direction[Port] & Line.Mask) != 0 ? " an input"
                          : (Value[Port] & Line.Mask) != 0   ? " held"
                                                             : nullptr;
        if (Why != nullptr) {
            Lines += (Lines.empty() ? "" : ", ") + std::string(Line.Name) + Why;
        }
    }
    return Lines;
}

bool LookAtLines(TKippelVexa& IO, const std::string& UID)
{
    if (LinesNotReady(IO).empty()) {
        return false;
    }
    ConfigureSwitchLines(IO);
    if (const std::string Still = LinesNotReady(IO); !Still.empty()) {
        throw ELineNotReadyException("Board " + UID + " keeps lines that its set-up cannot make outputs at false (" +
                                     Still + "); nothing was pressed");
    }
    return true;
}
