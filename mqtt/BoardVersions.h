#pragma once

#include <string>

// What the board said of itself in its identity answer, as "major.minor.revision" texts; empty
// while the board has not answered yet. Home Assistant shows them on the device's page.
struct TBoardVersions {
    std::string Hardware;
    std::string Firmware;
};
