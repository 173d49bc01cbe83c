#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/XServer.h"

#include <memory>
#include <string>

// Openbox on a test's X server, with the configuration its Debian package installs (so a user's
// own settings never change what a test sees). Ready once it has announced itself on the root
// window and answered a request; stopped, by its own process id, with the object.
class TWindowManager {
public:
    explicit TWindowManager(const std::string& Display);

    static constexpr const char* NAME = "openbox";

private:
    std::unique_ptr<TChildProcess> Process;
};

// Whether this run of the GUI tests wants a window manager: PLONDER_TEST_WM=openbox.
bool WindowManagerRequested();
