#pragma once

#include <cstdint>

#include "app/SocketSwitch.h"

class TKippelVexa;

// The six lines of the switching hardware, through the press code every program shares.
class TBoardLines {
public:
    explicit TBoardLines(TKippelVexa& IO_) : IO(IO_) {}
    void SetUp() { ConfigureSwitchLines(IO); }
    void Press(char Device, int32_t State) { PressSwitch(IO, Device, State); }

private:
    TKippelVexa& IO;
};
