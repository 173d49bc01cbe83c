#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/MapWatcher.h"
#include "tests/support/WindowManager.h"
#include "tests/support/XServer.h"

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
// With PLONDER_TEST_WM=openbox (or a fixture that asks for one) a window manager runs on the
// server too, and frames every top-level window.
class XSessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    virtual bool WantsWindowManager() const { return WindowManagerRequested(); }
    bool UnderWindowManager() const { return WindowManager != nullptr; }

    // Programs run in a fixed locale, so that no test depends on the caller's.
    std::unique_ptr<TChildProcess> Start(const std::vector<std::string>& Args, const std::string& Locale = "C.UTF-8");

    // Output of a shell command run against this display; fails the test if it fails.
    std::string Run(const std::string& Command);
    std::vector<unsigned long> VisibleWindows(const std::string& Title);
    unsigned long WaitForWindow(const std::string& Title, std::chrono::milliseconds Timeout = 20s);
    TGeometry Geometry(unsigned long Window);
    void Click(int X, int Y);
    // A click sent from this process (XTest), so that no program start delays it: returns the X
    // server's time as the click arrived there (ms).
    unsigned long TimedClick(int X, int Y);
    void Keys(unsigned long Window, const std::string& KeySequence);
    // Asks the window to close, as a window manager's close button does.
    void CloseWindow(unsigned long Window);
    std::string PrimarySelection();
    // The text of a program's error dialog, read as a user can: moving the focus from OK to the
    // message selects all of it.
    std::string DialogText(unsigned long Dialog);
    // From now on, note every top-level window mapped on the display (in Watcher).
    void WatchMappings();
    std::vector<unsigned long> MappedWindows();

    // Geometry() read in this process, without starting a program: the inside of the window.
    TGeometry ClientGeometry(unsigned long Window);
    // The window's top-level ancestor on the screen: the window manager's frame around it, or the
    // window itself when nothing frames it.
    TGeometry FrameGeometry(unsigned long Window);
    // Properties of a window (0: the root window), as the window manager and clients set them.
    std::vector<unsigned long> WindowsProperty(unsigned long Window, const std::string& Name);
    std::vector<std::string> AtomsProperty(unsigned long Window, const std::string& Name);
    std::string TextProperty(unsigned long Window, const std::string& Name);
    // The window that has the keyboard focus, or the top-level client window around it.
    unsigned long FocusedClient();
    // A picture of part of the screen, as the user sees it.
    void Screenshot(const TGeometry& Area, const std::string& Path);

    std::unique_ptr<TXServer> Server;
    std::unique_ptr<TWindowManager> WindowManager;
    std::unique_ptr<TMapWatcher> Watcher;
};

// The text of the error dialog for an exception with this message.
std::string ErrorDialogText(const std::string& Shown);
