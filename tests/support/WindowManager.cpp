#include "tests/support/WindowManager.h"
#include "tests/support/XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace {

// An EWMH window manager names its check window in this root property once it manages the screen.
bool Announced(const std::string& DisplayName)
{
    std::unique_ptr<Display, decltype(&XCloseDisplay)> Connection(XOpenDisplay(DisplayName.c_str()), XCloseDisplay);
    return Connection && xwindows::LongsProperty(Connection.get(), 0, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).size() == 1;
}

// Openbox announces itself before its event loop runs, and a request read in between (a window
// mapped at once, say) may wait there until some later event wakes it. So before a test starts,
// openbox answers a request of ours: the frame extents for a window it does not manage, asked
// with a root property touched meanwhile to wake it. Nothing is mapped.
void AwaitEventLoop(const std::string& DisplayName, std::chrono::steady_clock::time_point Deadline)
{
    std::unique_ptr<Display, decltype(&XCloseDisplay)> Connection(XOpenDisplay(DisplayName.c_str()), XCloseDisplay);
    if (!Connection) {
        throw std::runtime_error("cannot open display " + DisplayName);
    }
    Display* X = Connection.get();
    const Window Root = DefaultRootWindow(X);
    const Window Probe = XCreateSimpleWindow(X, Root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(X, Probe, PropertyChangeMask);
    const Atom Extents = XInternAtom(X, "_NET_FRAME_EXTENTS", False);
    XEvent Request{};
    Request.xclient.type = ClientMessage;
    Request.xclient.window = Probe;
    Request.xclient.message_type = XInternAtom(X, "_NET_REQUEST_FRAME_EXTENTS", False);
    Request.xclient.format = 32;
    XSendEvent(X, Root, False, SubstructureRedirectMask | SubstructureNotifyMask, &Request);
    const Atom Wake = XInternAtom(X, "PLONDER_TEST_WAKE", False);
    const unsigned char Nothing = 0;
    for (bool Answered = false; !Answered;) {
        if (std::chrono::steady_clock::now() >= Deadline) {
            throw std::runtime_error("openbox does not answer");
        }
        XChangeProperty(X, Root, Wake, XA_INTEGER, 8, PropModeReplace, &Nothing, 1);
        XFlush(X);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        XEvent Event;
        while (XCheckWindowEvent(X, Probe, PropertyChangeMask, &Event)) {
            Answered = Answered || Event.xproperty.atom == Extents;
        }
    }
    XDestroyWindow(X, Probe);
    XDeleteProperty(X, Root, Wake);
    XSync(X, False);
}

} // namespace

TWindowManager::TWindowManager(const std::string& Display)
{
    Process = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/usr/bin/openbox", "--config-file", "/etc/xdg/openbox/rc.xml", "--sm-disable"},
        OnDisplay(Display));
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Announced(Display)) {
        if (Process->WaitExit(std::chrono::milliseconds(0))) {
            throw std::runtime_error("openbox ended at start");
        }
        if (std::chrono::steady_clock::now() >= Deadline) {
            throw std::runtime_error("openbox did not take over the screen");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    AwaitEventLoop(Display, Deadline);
}

bool WindowManagerRequested()
{
    const char* Name = std::getenv("PLONDER_TEST_WM");
    if (Name == nullptr || *Name == '\0') {
        return false;
    }
    if (std::string_view(Name) != TWindowManager::NAME) {
        throw std::runtime_error("PLONDER_TEST_WM names a window manager the tests do not know");
    }
    return true;
}
