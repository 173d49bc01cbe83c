/*
 * Holds the window icon as an XPM picture compiled into the program, so that no image file has to
 * be found at run time; the rows stay private here, and main passes the exported pointer to
 * Application.SetIcon.
 */
#include "app/PlonderIcon.h"

// A mains socket, drawn for this program: two pin holes and the earth clips on a blue tile.
namespace {
// The first string announces what follows: 32 wide, 32 high, 6 colours, 1 character per pixel. So
// six colour strings come next, then 32 rows of 32 characters. A new colour or row must be counted
// there too, because a bare pointer tells the reader no length.
const char* const Rows[] = {
    "32 32 6 1",
    "  c None",
    "b c #1F5F9F",
    "w c #F2F2EE",
    "g c #B8B8B0",
    "k c #2B2B2B",
    "y c #C8A040",
    "    bbbbbbbbbbbbbbbbbbbbbbbb    ",
    "  bbbbbbbbbbbbbbbbbbbbbbbbbbbb  ",
    " bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb ",
    " bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb ",
    "bbbbbbbbbbbbbggyyggbbbbbbbbbbbbb",
    "bbbbbbbbbbgggggyygggggbbbbbbbbbb",
    "bbbbbbbbbgggwwwwwwwwgggbbbbbbbbb",
    "bbbbbbbbggwwwwwwwwwwwwggbbbbbbbb",
    "bbbbbbbggwwwwwwwwwwwwwwggbbbbbbb",
    "bbbbbbggwwwwwwwwwwwwwwwwggbbbbbb",
    "bbbbbggwwwwwwwwwwwwwwwwwwggbbbbb",
    "bbbbbggwwwwwwwwwwwwwwwwwwggbbbbb",
    "bbbbbgwwwwwwwwwwwwwwwwwwwwgbbbbb",
    "bbbbggwwwwwwwwwwwwwwwwwwwwggbbbb",
    "bbbbggwwwwkkkwwwwwwkkkwwwwggbbbb",
    "bbbbggwwwkkkkkwwwwkkkkkwwwggbbbb",
    "bbbbggwwwkkkkkwwwwkkkkkwwwggbbbb",
    "bbbbggwwwwkkkwwwwwwkkkwwwwggbbbb",
    "bbbbggwwwwwwwwwwwwwwwwwwwwggbbbb",
    "bbbbbgwwwwwwwwwwwwwwwwwwwwgbbbbb",
    "bbbbbggwwwwwwwwwwwwwwwwwwggbbbbb",
    "bbbbbggwwwwwwwwwwwwwwwwwwggbbbbb",
    "bbbbbbggwwwwwwwwwwwwwwwwggbbbbbb",
    "bbbbbbbggwwwwwwwwwwwwwwggbbbbbbb",
    "bbbbbbbbggwwwwwwwwwwwwggbbbbbbbb",
    "bbbbbbbbbgggwwwwwwwwgggbbbbbbbbb",
    "bbbbbbbbbbgggggyygggggbbbbbbbbbb",
    "bbbbbbbbbbbbbggyyggbbbbbbbbbbbbb",
    " bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb ",
    " bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb ",
    "  bbbbbbbbbbbbbbbbbbbbbbbbbbbb  ",
    "    bbbbbbbbbbbbbbbbbbbbbbbb    ",
};
} // namespace

// The extern declaration in the header gives this const external linkage; without that include it
// would be local to this file.
const char* const* const PlonderIcon = Rows;
