#pragma once

#include <csignal>
#include <string>

#include "tests/support/ChildProcess.h"

// A private Xvfb server on a display it picks itself.
class TXServer {
public:
    TXServer();
    // Ended by SIGTERM, so that it removes its socket and lock file.
    ~TXServer() { Process.Stop(SIGTERM); }

    const std::string& Display() const { return DisplayName; }

private:
    TChildProcess Process;
    std::string DisplayName;
};

// How a program runs on Display: there, in Locale whatever the caller's locale is. LANGUAGE
// would still pick the translations under any LC_ALL but C, so it goes with LANG and LC_*.
TChildOptions OnDisplay(const std::string& Display, const std::string& Locale = "C.UTF-8");
