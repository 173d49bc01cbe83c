/*
 * Gives each test its own X server, with a window manager on request, and acts on it by three
 * routes: command-line tools started through Run, Xlib connections opened for a single call, and a
 * watcher that notes mapped windows. SetUp must have filled Server first, since the display name
 * comes from it. A tool that fails is recorded as a test failure and the helper still returns,
 * while a display that Connect cannot open throws.
 */
#include "tests/support/XSession.h"
#include "tests/support/XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using TConnection = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

// The deleter closes the connection when the caller's scope ends, also on a throw, so no helper
// keeps one open between calls.
TConnection Connect(const std::string& Name)
{
    TConnection Connection(XOpenDisplay(Name.c_str()), XCloseDisplay);
    if (!Connection) {
        throw std::runtime_error("cannot open display " + Name);
    }
    return Connection;
}

} // namespace

void XSessionTest::SetUp()
{
    Server = std::make_unique<TXServer>();
    if (WantsWindowManager()) {
        WindowManager = std::make_unique<TWindowManager>(Server->Display());
    }
}

void XSessionTest::TearDown()
{
    // The reverse of the order in SetUp: the watcher and the window manager depend on the display,
    // so the server goes last. Either may be null here, which reset accepts.
    Watcher.reset();
    WindowManager.reset();
    Server.reset();
}

std::unique_ptr<TChildProcess> XSessionTest::Start(const std::vector<std::string>& Args, const std::string& Locale)
{
    return std::make_unique<TChildProcess>(Args, OnDisplay(Server->Display(), Locale));
}

std::string XSessionTest::Run(const std::string& Command)
{
    const TRunResult Result =
        RunToEnd({"sh", "-c", Command}, 20s,
                 TChildOptions().Set("DISPLAY=" + Server->Display()).SearchPath().Errors(TErrors::Capture));
    // Not fatal: the caller still gets whatever the command printed, perhaps nothing, and must
    // cope with that.
    EXPECT_EQ(Result.Exit, 0) << Command << "\n" << Result.Errors;
    return Result.Output;
}

std::vector<unsigned long> XSessionTest::VisibleWindows(const std::string& Title)
{
    // The name is a regular expression. The anchors keep the title "Log" from matching "Log
    // viewer", but special characters in Title still act as a pattern.
    const TRunResult Result = RunToEnd({"xdotool", "search", "--onlyvisible", "--name", "^" + Title + "$"}, 20s,
                                       TChildOptions().Set("DISPLAY=" + Server->Display()).SearchPath());
    // Other exit statuses are accepted, so a search without a match gives an empty list, which is
    // what WaitForWindow polls on.
    EXPECT_NE(Result.Exit, -1) << "xdotool search did not end";
    std::vector<unsigned long> Windows;
    std::istringstream Lines(Result.Output);
    for (unsigned long Window = 0; Lines >> Window;) {
        Windows.push_back(Window);
    }
    return Windows;
}

unsigned long XSessionTest::WaitForWindow(const std::string& Title, std::chrono::milliseconds Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        // Searches before it looks at the clock, so even a zero timeout gets one try. A slow
        // search can carry the wait past Deadline.
        const auto Windows = VisibleWindows(Title);
        if (!Windows.empty()) {
            return Windows.front();
        }
        if (std::chrono::steady_clock::now() >= Deadline) {
            // This does not stop the test: it goes on with window 0 unless the caller checks for
            // it.
            ADD_FAILURE() << "no window \"" << Title << "\" appeared";
            return 0;
        }
        std::this_thread::sleep_for(50ms);
    }
}

TGeometry XSessionTest::Geometry(unsigned long Window)
{
    std::istringstream Lines(Run("xwininfo -id " + std::to_string(Window)));
    TGeometry Result;
    for (std::string Line; std::getline(Lines, Line);) {
        // Reads the number after the first colon: "  Width: 640" gives 640, as stoi skips the
        // blanks. It throws if no number follows. A line that never appears leaves its field at 0.
        const auto Value = [&Line] { return std::stoi(Line.substr(Line.find(':') + 1)); };
        if (Line.find("Absolute upper-left X:") != std::string::npos) {
            Result.Left = Value();
        } else if (Line.find("Absolute upper-left Y:") != std::string::npos) {
            Result.Top = Value();
        } else if (Line.find("Width:") != std::string::npos) {
            Result.Width = Value();
        } else if (Line.find("Height:") != std::string::npos) {
            Result.Height = Value();
        }
    }
    return Result;
}

void XSessionTest::Click(int X, int Y)
{
    // With --sync xdotool waits for the pointer to arrive, so button 1 goes down at the target.
    Run("xdotool mousemove --sync " + std::to_string(X) + " " + std::to_string(Y) + " click 1");
}

unsigned long XSessionTest::TimedClick(int X, int Y)
{
    const TConnection Connection = Connect(Server->Display());
    Display* const X11 = Connection.get();
    XSetWindowAttributes Attributes{};
    Attributes.event_mask = PropertyChangeMask;
    // This window is never mapped and only receives the property event. Its event mask is set at
    // creation, so the change below cannot be missed.
    const ::Window Stamp = XCreateWindow(X11, DefaultRootWindow(X11), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                         CWEventMask, &Attributes);
    // The server handles one client's requests in order: the property change is stamped with its
    // time just before the click's events are made.
    const unsigned char Nothing = 0;
    XChangeProperty(X11, Stamp, XInternAtom(X11, "PLONDER_TEST_STAMP", False), XA_INTEGER, 8, PropModeReplace,
                    &Nothing, 1);
    // The last argument of the XTest calls is a delay in milliseconds; CurrentTime is 0, so the
    // three events follow each other at once. Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(X11, -1, X, Y, CurrentTime);
    XTestFakeButtonEvent(X11, 1, True, CurrentTime);
    XTestFakeButtonEvent(X11, 1, False, CurrentTime);
    // Sends the whole batch and waits until the server has handled it, so the event read next has
    // already been made and XWindowEvent does not block for long.
    XSync(X11, False);
    XEvent Event;
    XWindowEvent(X11, Stamp, PropertyChangeMask, &Event);
    return Event.xproperty.time;
}

void XSessionTest::Keys(unsigned long Window, const std::string& KeySequence)
{
    // The focus must move first: the key command names no window, so its events go to whichever
    // has the focus. KeySequence may hold several keys with blanks between them.
    Run("xdotool windowfocus --sync " + std::to_string(Window) + " key --delay 40 " + KeySequence);
}

void XSessionTest::CloseWindow(unsigned long Window)
{
    std::unique_ptr<Display, decltype(&XCloseDisplay)> Connection(XOpenDisplay(Server->Display().c_str()),
                                                                  XCloseDisplay);
    // Leaves only this helper; the test body goes on after it.
    ASSERT_TRUE(Connection);
    XEvent Event{};
    Event.xclient.type = ClientMessage;
    Event.xclient.window = Window;
    Event.xclient.message_type = XInternAtom(Connection.get(), "WM_PROTOCOLS", False);
    Event.xclient.format = 32;
    Event.xclient.data.l[0] = static_cast<long>(XInternAtom(Connection.get(), "WM_DELETE_WINDOW", False));
    Event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window, whatever that client selected. It is only a request, so the window may still exist
    // on return.
    XSendEvent(Connection.get(), Window, False, NoEventMask, &Event);
    XSync(Connection.get(), False);
}

std::string XSessionTest::PrimarySelection()
{
    return Run("xclip -o -selection primary");
}

std::string XSessionTest::DialogText(unsigned long Dialog)
{
    Keys(Dialog, "shift+Tab");
    return PrimarySelection();
}

std::string ErrorDialogText(const std::string& Shown)
{
    return Shown + "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";
}

TGeometry XSessionTest::ClientGeometry(unsigned long Window)
{
    const TConnection Connection = Connect(Server->Display());
    XWindowAttributes Attributes{};
    if (!XGetWindowAttributes(Connection.get(), Window, &Attributes)) {
        throw std::runtime_error("the window is gone");
    }
    int Left = 0;
    int Top = 0;
    ::Window Child = 0;
    // Attributes.x and y count from the parent, which is the frame under a window manager, so the
    // window's own origin is translated to root coordinates instead.
    XTranslateCoordinates(Connection.get(), Window, Attributes.root, 0, 0, &Left, &Top, &Child);
    return {Left, Top, Attributes.width, Attributes.height};
}

TGeometry XSessionTest::FrameGeometry(unsigned long Window)
{
    const TConnection Connection = Connect(Server->Display());
    // A child of the root has its x and y in screen coordinates already, so nothing needs
    // translating. The width leaves out the border: 200 with a border of 1 gives 202.
    const ::Window TopLevel = xwindows::TopLevelOf(Connection.get(), Window);
    XWindowAttributes Attributes{};
    if (TopLevel == 0 || !XGetWindowAttributes(Connection.get(), TopLevel, &Attributes)) {
        throw std::runtime_error("the window is gone");
    }
    // The position of the outer edge of the frame's border.
    return {Attributes.x, Attributes.y, Attributes.width + 2 * Attributes.border_width,
            Attributes.height + 2 * Attributes.border_width};
}

std::vector<unsigned long> XSessionTest::WindowsProperty(unsigned long Window, const std::string& Name)
{
    const TConnection Connection = Connect(Server->Display());
    return xwindows::LongsProperty(Connection.get(), Window, Name, XA_WINDOW);
}

std::vector<std::string> XSessionTest::AtomsProperty(unsigned long Window, const std::string& Name)
{
    const TConnection Connection = Connect(Server->Display());
    std::vector<std::string> Names;
    for (const unsigned long Atom : xwindows::LongsProperty(Connection.get(), Window, Name, XA_ATOM)) {
        char* Text = XGetAtomName(Connection.get(), Atom);
        // An atom without a name keeps its place as "", so positions still match the property's.
        Names.emplace_back(Text != nullptr ? Text : "");
        if (Text != nullptr) {
            XFree(Text);
        }
    }
    return Names;
}

std::string XSessionTest::TextProperty(unsigned long Window, const std::string& Name)
{
    const TConnection Connection = Connect(Server->Display());
    Atom ActualType = None;
    int Format = 0;
    unsigned long Count = 0;
    unsigned long After = 0;
    unsigned char* Data = nullptr;
    std::string Text;
    // Any type is accepted, so plain and UTF-8 strings both work, but items must be 8 bits wide.
    // The length 1024 counts 32-bit units, so longer text is cut at 4096 bytes. An unset property
    // reports format 0 and gives "".
    if (XGetWindowProperty(Connection.get(), Window, XInternAtom(Connection.get(), Name.c_str(), False), 0, 1024, False,
                           AnyPropertyType, &ActualType, &Format, &Count, &After, &Data) == Success &&
        Format == 8) {
        Text.assign(reinterpret_cast<const char*>(Data), Count);
    }
    if (Data != nullptr) {
        XFree(Data);
    }
    return Text;
}

unsigned long XSessionTest::FocusedClient()
{
    const TConnection Connection = Connect(Server->Display());
    ::Window Focus = 0;
    int RevertTo = 0;
    XGetInputFocus(Connection.get(), &Focus, &RevertTo);
    // None is 0 and PointerRoot is 1: neither is a window whose ancestors could be looked up, so
    // they are returned as they are.
    if (Focus <= PointerRoot) {
        return Focus;
    }
    // GTK may focus a child of its top-level window, and a window manager frames that.
    const ::Window TopLevel = xwindows::TopLevelOf(Connection.get(), Focus);
    return TopLevel == 0 ? Focus : xwindows::ClientOf(Connection.get(), TopLevel);
}

void XSessionTest::Screenshot(const TGeometry& Area, const std::string& Path)
{
    // The crop reads like 200x100+10+20: size, then left and top. +repage drops the offset from
    // the picture, and -strip leaves out metadata, so that equal pixels are not told apart by it.
    // Path goes through the shell and must hold no blanks.
    Run("import -window root -crop " + std::to_string(Area.Width) + "x" + std::to_string(Area.Height) + "+" +
        std::to_string(Area.Left) + "+" + std::to_string(Area.Top) + " +repage -strip " + Path);
}

void XSessionTest::WatchMappings()
{
    // A second call replaces the watcher, and what the first one noted is lost.
    Watcher = std::make_unique<TMapWatcher>(Server->Display());
}

std::vector<unsigned long> XSessionTest::MappedWindows()
{
    std::vector<unsigned long> Windows;
    // WatchMappings must have been called before, as Watcher is null until then.
    for (const auto& Mapping : Watcher->Mappings()) {
        Windows.push_back(Mapping.Window);
    }
    return Windows;
}
