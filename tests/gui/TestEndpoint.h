#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

// The test-endpoint builds of Plonder read the daemon's port from the environment they inherit.
inline void PointPlonderAt(uint16_t Port)
{
    setenv("PLONDER_TEST_PORT", std::to_string(Port).c_str(), 1);
}
