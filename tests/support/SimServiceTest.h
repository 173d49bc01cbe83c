#pragma once

// What the tests of a shipped service beside a vexasim of their own share: a directory of the
// test's own under the build directory (kept when the test failed, for its logs), the daemon
// logging into it and its control channel, and the presses the daemon saw.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DaemonLog.h"
#include "tests/support/SimProcess.h"

namespace simtest {

struct TPress {
    std::string Sockets;
    std::string Action;
    int HoldMs = 0;
    // When the daemon ended the hold, by the system clock.
    int64_t EndUs = 0;
};

class SimServiceTest : public ::testing::Test {
protected:
    // Makes the directory under ScratchParent and starts the daemon in it; from SetUp.
    void StartSim(const std::string& ScratchParent)
    {
        std::string Template = ScratchParent + "/run.XXXXXX";
        ASSERT_NE(mkdtemp(Template.data()), nullptr);
        Directory = Template;
        DaemonLogPath = Directory + "/daemon.log";
        Daemon = std::make_unique<TSimProcess>(std::vector<std::string>{"--quiet", "--log", DaemonLogPath});
        Control = std::make_unique<TControl>(Daemon->ControlPort);
    }

    // Ends the daemon and removes the directory unless the test failed; from TearDown, once the
    // service is stopped.
    void StopSim()
    {
        Control.reset();
        Daemon.reset();
        if (!HasFailure() && !Directory.empty()) {
            std::filesystem::remove_all(Directory);
        }
    }

    // The presses the switching hardware saw, timed by the daemon.
    std::vector<TPress> Presses() const
    {
        std::vector<TPress> Seen;
        for (const auto& Line : ReadLogLines(DaemonLogPath)) {
            if (Line.value("event", "") == "press") {
                Seen.push_back({Line["sockets"], Line["action"], Line["hold_ms"], Line.value("t_us", int64_t{0})});
            }
        }
        return Seen;
    }

    std::string Directory;
    std::string DaemonLogPath;
    std::unique_ptr<TSimProcess> Daemon;
    std::unique_ptr<TControl> Control;
};

} // namespace simtest
