#pragma once

#include "tests/gui/ChildProcess.h"
#include "tests/gui/XServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

struct TGeometry {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    bool operator==(const TGeometry&) const = default;
};

// A fixture with its own X server and helpers that act on it as a user would, with real X
// input events. Timeouts are generous: they only bound a wait for something that must come.
class XSessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<TChildProcess> Start(const std::vector<std::string>& Args);

    // Output of a shell command run against this display; fails the test if it fails.
    std::string Run(const std::string& Command);
    std::vector<unsigned long> VisibleWindows(const std::string& Title);
    unsigned long WaitForWindow(const std::string& Title, std::chrono::milliseconds Timeout = 20s);
    TGeometry Geometry(unsigned long Window);
    void Click(int X, int Y);
    void Keys(unsigned long Window, const std::string& KeySequence);
    // Asks the window to close, as a window manager's close button does.
    void CloseWindow(unsigned long Window);
    std::string PrimarySelection();

    std::unique_ptr<TXServer> Server;
};
