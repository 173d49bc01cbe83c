#pragma once

// Where the lamp panel draws what, in pixels from the top left of its window. The test that
// reads the lamps' colours off the screen uses the same numbers.
namespace viewlayout {

inline constexpr int WIDTH = 400;
inline constexpr int HEIGHT = 220;

inline constexpr int LAMP_RADIUS = 28;
inline constexpr int LAMP_Y = 62;
inline constexpr int LampX(int Socket) { return 60 + 90 * Socket; }  // A..D

inline constexpr int INDICATOR_RADIUS = 9;
// Lines a0..a3 sit under their sockets; b0 (Off) and b1 (On) in the row below.
inline constexpr int IndicatorX(int Index) { return Index < 8 ? LampX(Index) : LampX(Index - 8); }
inline constexpr int IndicatorY(int Index) { return Index < 8 ? 128 : 158; }

inline constexpr int TEXT_Y = 200;

}  // namespace viewlayout
