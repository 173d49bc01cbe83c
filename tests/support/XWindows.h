#pragma once

// Reading the window tree and properties of an X display, written once for the fixtures.

#include <string>
#include <vector>

struct _XDisplay;

namespace xwindows {

// The items of a property of format 32 (windows, atoms, cardinals) of Type; empty if it is not
// set. Window 0 is the root window.
std::vector<unsigned long> LongsProperty(_XDisplay* Connection, unsigned long Window, const std::string& Name,
                                         unsigned long Type);
// The window's ancestor that is a child of the root: a window manager's frame around it, or the
// window itself when nothing frames it. 0 if the window is gone.
unsigned long TopLevelOf(_XDisplay* Connection, unsigned long Window);
// The client's own top-level window in or at a top-level one: the first, breadth first, that
// carries a WM_CLASS, as every client's top-level does. Window itself if none does.
unsigned long ClientOf(_XDisplay* Connection, unsigned long Window);

} // namespace xwindows
