#pragma once

#include <string>

// Where the window program puts its window and its buttons, as its layout file says: the one
// copy the tests and the click benchmark share.
namespace layout {

inline constexpr int WINDOW_LEFT = 446;
inline constexpr int WINDOW_TOP = 281;
inline constexpr int CLIENT_WIDTH = 250;
inline constexpr int CLIENT_HEIGHT = 210;
inline constexpr int BUTTON_WIDTH = 75;
inline constexpr int BUTTON_HEIGHT = 25;

struct TPoint {
    int X;
    int Y;
};

// The top-left corner of the button with this caption ("C On", "A Off") in the client area.
TPoint ButtonCorner(const std::string& Caption);
// The button's centre in the client area.
TPoint ButtonCentre(const std::string& Caption);

} // namespace layout
