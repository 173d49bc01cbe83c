#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The socket-switching hardware wired to the board: lines a0..a3 select sockets A..D, b0 and b1
// the action Off and On. A key press is a socket line and an action line driven high together;
// on release every socket pressed takes the action. Both actions at once are ignored.
class TSwitchingHardware {
public:
    using TClock = std::chrono::steady_clock;

    struct TPress {
        uint8_t Sockets = 0; // bit n = socket A + n
        uint8_t Actions = 0; // bit 0 Off, bit 1 On
        std::chrono::milliseconds Hold{0};
        bool Applied() const { return Actions == 0x01 || Actions == 0x02; }
        std::string SocketLetters() const;
        std::string ActionName() const; // "On", "Off" or "On+Off"
    };

    // Takes the lines of ports 'a' and 'b' that are driven high; returns a press when one ends.
    std::optional<TPress> Update(uint8_t PortA, uint8_t PortB, TClock::time_point Now);

    const std::array<bool, 4>& Sockets() const { return States; }
    std::string Describe() const; // "A off  B off  C ON   D off"

private:
    std::array<bool, 4> States{};
    bool Pressed = false;
    TPress Current;
    TClock::time_point Since{};
};
