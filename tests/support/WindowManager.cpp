#include "tests/support/WindowManager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace {

// An EWMH window manager names its check window in this root property once it manages the screen.
bool Announced(const std::string& DisplayName)
{
    Display* Connection = XOpenDisplay(DisplayName.c_str());
    if (Connection == nullptr)
        return false;
    Atom Type = None;
    int Format = 0;
    unsigned long Count = 0;
    unsigned long After = 0;
    unsigned char* Data = nullptr;
    const bool Found = XGetWindowProperty(Connection, DefaultRootWindow(Connection),
                           XInternAtom(Connection, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, XA_WINDOW, &Type,
                           &Format, &Count, &After, &Data)
            == Success
        && Type == XA_WINDOW && Count == 1;
    if (Data != nullptr)
        XFree(Data);
    XCloseDisplay(Connection);
    return Found;
}

} // namespace

TWindowManager::TWindowManager(const std::string& Display)
{
    Process = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/usr/bin/openbox", "--config-file", "/etc/xdg/openbox/rc.xml", "--sm-disable"}, OnDisplay(Display));
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Announced(Display)) {
        if (Process->WaitExit(std::chrono::milliseconds(0)))
            throw std::runtime_error("openbox ended at start");
        if (std::chrono::steady_clock::now() >= Deadline)
            throw std::runtime_error("openbox did not take over the screen");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool WindowManagerRequested()
{
    const char* Name = std::getenv("PLONDER_TEST_WM");
    if (Name == nullptr || *Name == '\0')
        return false;
    if (std::string_view(Name) != TWindowManager::NAME)
        throw std::runtime_error("PLONDER_TEST_WM names a window manager the tests do not know");
    return true;
}
