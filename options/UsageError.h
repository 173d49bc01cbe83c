#pragma once

#include <stdexcept>

// A command line that cannot be run; what() says why and names the option. The programs end
// with status 2 and their usage on it.
class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
