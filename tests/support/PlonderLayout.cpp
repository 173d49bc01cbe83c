/*
 * Turns a button's caption into client-area coordinates by arithmetic on its letter and its On or
 * Off ending.
 */
#include "tests/support/PlonderLayout.h"

#include <stdexcept>

namespace layout {

TPoint ButtonCorner(const std::string& Caption)
{
    const bool On = Caption.size() == 4 && Caption.ends_with(" On");
    const bool Off = Caption.size() == 5 && Caption.ends_with(" Off");
    if ((!On && !Off) || Caption[0] < 'A' || Caption[0] > 'D') {
        throw std::invalid_argument("no button is captioned '" + Caption + "'");
    }
    // Four rows, one per socket, 40 pixels apart; "On" left of "Off".
    return {On ? 48 : 128, 32 + 40 * (Caption[0] - 'A')};
}

TPoint ButtonCentre(const std::string& Caption)
{
    const TPoint Corner = ButtonCorner(Caption);
    // The halves are whole numbers, 37 and 12: "C On" has corner 48, 112 and centre 85, 124.
    return {Corner.X + BUTTON_WIDTH / 2, Corner.Y + BUTTON_HEIGHT / 2};
}

} // namespace layout
