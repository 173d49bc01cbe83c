#pragma once

// Where the lamp panel draws what, in pixels from the top left of its window. The test that
// reads the lamps' colours off the screen uses the same numbers. Narrow enough to stand beside
// the Plonder window (x 446 to 696) on a 1024-pixel-wide screen.
namespace viewlayout {

inline constexpr int WIDTH = 310;
inline constexpr int HEIGHT = 210;

inline constexpr int LAMP_RADIUS = 24;
inline constexpr int LAMP_Y = 50;
inline constexpr int LampX(int Socket)
{
    return 40 + 76 * Socket;
} // A..D

inline constexpr int INDICATOR_RADIUS = 8;
// Lines a0..a3 sit under their sockets; b0 (Off) and b1 (On) in the row below.
inline constexpr int IndicatorX(int Index)
{
    return Index < 8 ? LampX(Index) : LampX(Index - 8);
}
inline constexpr int IndicatorY(int Index)
{
    return Index < 8 ? 115 : 145;
}

inline constexpr int CLIENTS_X = 200;
inline constexpr int TEXT_Y = 185;

} // namespace viewlayout
