#pragma once

#include "tests/support/DaemonLog.h"
#include "tests/support/SimProcess.h"
#include "tests/support/XSession.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The shipped Plonder on its own X server, in a network namespace of its own where a vexasim that
// logs every packet listens on the port the program was built for, and what a user does to them.
// The executable's name is the error dialog's title.
class PlonderSessionTest : public XSessionTest {
protected:
    static constexpr const char* WINDOW_TITLE = "Plonder schalten";
    static constexpr const char* DIALOG_TITLE = "Plonder";

    void SetUp() override;
    void TearDown() override;

    void StartDaemon();
    // Starts the program and, with the daemon running, waits for its window.
    void StartPlonder();

    // Clicks the button with this caption, such as "C On".
    void ClickButton(const std::string& Caption);
    // Several clicks sent by one client in one go, so they queue while the window is busy.
    void ClickButtons(const std::vector<std::string>& Captions);
    // Where the window's client area is on the screen: where the program put it, or inside a
    // window manager's frame. Looked up once, in this process, so that a timed click pays little.
    TGeometry ClientArea();

    // The logged requests once there are at least Count of them (fails the test after 20 s).
    std::vector<TLoggedRequest> WaitForRequests(std::size_t Count);
    bool SocketIsOn(char Socket);
    std::string Control(const std::string& Command);

    std::string Directory;
    std::string LogPath;
    std::unique_ptr<simtest::TSimProcess> Daemon;
    std::unique_ptr<TChildProcess> Program;
    unsigned long Window = 0;

private:
    unsigned long ClientAreaOf = 0;
    TGeometry ClientAreaGeometry;
};

