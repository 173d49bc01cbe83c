/*
 * Gets X server times by changing a property on a small window of its own and reading the time in
 * the PropertyNotify that comes back. TMapWatcher does so for each window it sees mapped, on a
 * thread that fills Seen under Mutex while the test reads copies of it. The constructor finishes
 * its X calls before starting the thread, and the destructor joins it before closing the display,
 * so two threads never use Connection at once. ServerTime does it once, on a short-lived
 * connection.
 */
#include "tests/support/MapWatcher.h"
#include "tests/support/XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <stdexcept>

// Xlib has one error handler for the whole process, so the one set here serves other connections
// as well.
TMapWatcher::TMapWatcher(const std::string& Display)
{
    // A window may be gone by the time the watcher looks into it; that is no reason to exit.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    Connection = XOpenDisplay(Display.c_str());
    if (Connection == nullptr) {
        throw std::runtime_error("cannot open display " + Display);
    }
    const Window Root = DefaultRootWindow(Connection);
    XSetWindowAttributes Attributes{};
    Attributes.event_mask = PropertyChangeMask;
    Stamp = XCreateWindow(Connection, Root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &Attributes);
    XSelectInput(Connection, Root, SubstructureNotifyMask);
    // Waits until the server has handled the event selection, so a window mapped right after the
    // constructor returns is not missed.
    XSync(Connection, False);
    if (pipe2(StopPipe, O_CLOEXEC) != 0) {
        XCloseDisplay(Connection);
        throw std::runtime_error("pipe failed");
    }
    Reader = std::thread([this] { Watch(); });
}

TMapWatcher::~TMapWatcher()
{
    // The byte makes the pipe readable and so ends the thread's poll. The pipe and Connection may
    // be closed only after the join, as the thread uses them until then.
    const char Stop = 0;
    (void)!write(StopPipe[1], &Stop, 1);
    Reader.join();
    close(StopPipe[0]);
    close(StopPipe[1]);
    XCloseDisplay(Connection);
}

std::vector<TMapWatcher::TMapping> TMapWatcher::Mappings()
{
    std::lock_guard Lock(Mutex);
    return Seen;
}

std::optional<TMapWatcher::TMapping> TMapWatcher::WaitForMapping(unsigned long Window,
                                                                 std::chrono::milliseconds Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    do {
        // Mappings returns a copy, so the lock is not held during the search or the sleep. A
        // window mapped more than once gives its earliest mapping.
        for (const TMapping& Mapping : Mappings()) {
            if (Mapping.Window == Window) {
                return Mapping;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < Deadline);
    return std::nullopt;
}

void TMapWatcher::Watch()
{
    const Atom Marker = XInternAtom(Connection, "PLONDER_TEST_STAMP", False);
    const unsigned char Nothing = 0;
    // Windows seen mapped, waiting for the time stamp of the property change made on seeing them.
    std::deque<Window> Waiting;
    for (;;) {
        // The queue must be emptied before poll: events that Xlib has already read no longer make
        // the socket readable.
        while (XPending(Connection) > 0) {
            XEvent Event;
            XNextEvent(Connection, &Event);
            if (Event.type == MapNotify && !Event.xmap.override_redirect) {
                // MapNotify carries no time, but PropertyNotify does. The server reports the
                // changes in the order they were made, so the front of Waiting matches the next
                // report: with A and then B mapped, the first time goes to A and the second to B.
                XChangeProperty(Connection, Stamp, Marker, XA_INTEGER, 8, PropModeReplace, &Nothing, 1);
                XFlush(Connection);
                // Under a window manager the window mapped on the root is the frame.
                Waiting.push_back(xwindows::ClientOf(Connection, Event.xmap.window));
            } else if (Event.type == PropertyNotify && Event.xproperty.window == Stamp && !Waiting.empty()) {
                std::lock_guard Lock(Mutex);
                Seen.push_back({Waiting.front(), Event.xproperty.time});
                Waiting.pop_front();
            }
        }
        pollfd Polls[2] = {{ConnectionNumber(Connection), POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
        // The pipe is only tested, not read, since any event on it means stop.
        if (poll(Polls, 2, -1) < 0 || Polls[1].revents != 0) {
            return;
        }
    }
}

unsigned long ServerTime(const std::string& Display)
{
    // Closes the connection on every way out; the deleter is not run for a null pointer.
    std::unique_ptr<_XDisplay, decltype(&XCloseDisplay)> Connection(XOpenDisplay(Display.c_str()), XCloseDisplay);
    if (!Connection) {
        throw std::runtime_error("cannot open display " + Display);
    }
    XSetWindowAttributes Attributes{};
    Attributes.event_mask = PropertyChangeMask;
    const Window Stamp = XCreateWindow(Connection.get(), DefaultRootWindow(Connection.get()), -10, -10, 1, 1, 0, 0,
                                       InputOnly, CopyFromParent, CWEventMask, &Attributes);
    const unsigned char Nothing = 0;
    XChangeProperty(Connection.get(), Stamp, XInternAtom(Connection.get(), "PLONDER_TEST_STAMP", False), XA_INTEGER, 8,
                    PropModeReplace, &Nothing, 1);
    XEvent Event;
    // Sends the buffered requests and blocks until the property event arrives, which it does
    // because the window was created with PropertyChangeMask.
    XWindowEvent(Connection.get(), Stamp, PropertyChangeMask, &Event);
    return Event.xproperty.time;
}
