/*
 * Gives each test its own X server and drives it mostly through command-line tools such as
 * xdotool, xwininfo and xclip, run by a shell with DISPLAY set to that server. A test typically
 * starts a program, waits for its window by title, then passes the returned window id on to the
 * geometry, key and close helpers. Failures are recorded with GoogleTest and not thrown, so a
 * helper can return an empty or zero result after one.
 */
#include "tests/gui/XSession.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

void XSessionTest::SetUp()
{
    Server = std::make_unique<TXServer>();
}

// GoogleTest calls this after the test body has returned, so child processes held in the body's
// locals are gone before their server is.
void XSessionTest::TearDown()
{
    Server.reset();
}

std::unique_ptr<TChildProcess> XSessionTest::Start(const std::vector<std::string>& Args)
{
    return std::make_unique<TChildProcess>(Args, Server->Display());
}

std::string XSessionTest::Run(const std::string& Command)
{
    // timeout ends a command that hangs for 20 seconds and exits non-zero, which the status check
    // below turns into a test failure.
    const std::string Full = "DISPLAY=" + Server->Display() + " timeout 20 " + Command;
    std::unique_ptr<FILE, decltype(&pclose)> Pipe(popen(Full.c_str(), "r"), pclose);
    if (!Pipe) {
        ADD_FAILURE() << "cannot run " << Command;
        return {};
    }
    std::string Output;
    char Buffer[512];
    while (const std::size_t Count = fread(Buffer, 1, sizeof Buffer, Pipe.get()))
        Output.append(Buffer, Count);
    // release keeps the unique_ptr from closing the stream a second time; pclose is called by hand
    // because its result is the exit status.
    const int ExitStatus = pclose(Pipe.release());
    EXPECT_EQ(ExitStatus, 0) << Command;
    return Output;
}

std::vector<unsigned long> XSessionTest::VisibleWindows(const std::string& Title)
{
    // This doesn't go through Run, because xdotool search exits non-zero when nothing matches, and
    // no match is a normal answer while waiting. The anchors demand the whole title, which xdotool
    // reads as a regular expression.
    const std::string Command = "DISPLAY=" + Server->Display() + " xdotool search --onlyvisible --name '^" + Title + "$'";
    std::unique_ptr<FILE, decltype(&pclose)> Pipe(popen(Command.c_str(), "r"), pclose);
    std::vector<unsigned long> Windows;
    unsigned long Window = 0;
    while (Pipe && fscanf(Pipe.get(), "%lu", &Window) == 1)
        Windows.push_back(Window);
    return Windows;
}

unsigned long XSessionTest::WaitForWindow(const std::string& Title, std::chrono::milliseconds Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        const auto Windows = VisibleWindows(Title);
        if (!Windows.empty())
            return Windows.front();
        // The deadline is checked after a search, so even a zero timeout looks once. The 0
        // returned on failure is not a valid window id.
        if (std::chrono::steady_clock::now() >= Deadline) {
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
        // Takes the number after the line's first colon; stoi skips the spaces, so "  Width: 640"
        // gives 640. The match is case-sensitive, which keeps "Border width: 0" from overwriting
        // Width.
        const auto Value = [&Line] { return std::stoi(Line.substr(Line.find(':') + 1)); };
        if (Line.find("Absolute upper-left X:") != std::string::npos)
            Result.Left = Value();
        else if (Line.find("Absolute upper-left Y:") != std::string::npos)
            Result.Top = Value();
        else if (Line.find("Width:") != std::string::npos)
            Result.Width = Value();
        else if (Line.find("Height:") != std::string::npos)
            Result.Height = Value();
    }
    return Result;
}

void XSessionTest::Click(int X, int Y)
{
    Run("xdotool mousemove --sync " + std::to_string(X) + " " + std::to_string(Y) + " click 1");
}

void XSessionTest::Keys(unsigned long Window, const std::string& KeySequence)
{
    // The keys go to whichever window has the focus, so the focus change must be complete first.
    // KeySequence is not quoted: "ctrl+a BackSpace" is two key strokes.
    Run("xdotool windowfocus --sync " + std::to_string(Window) + " key --delay 40 " + KeySequence);
}

void XSessionTest::CloseWindow(unsigned long Window)
{
    std::unique_ptr<Display, decltype(&XCloseDisplay)> Connection(XOpenDisplay(Server->Display().c_str()), XCloseDisplay);
    ASSERT_TRUE(Connection);
    XEvent Event{};
    Event.xclient.type = ClientMessage;
    Event.xclient.window = Window;
    Event.xclient.message_type = XInternAtom(Connection.get(), "WM_PROTOCOLS", False);
    // Format 32 makes Xlib read the data as longs, hence the l array, whatever the size of a long.
    Event.xclient.format = 32;
    Event.xclient.data.l[0] = static_cast<long>(XInternAtom(Connection.get(), "WM_DELETE_WINDOW", False));
    Event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(Connection.get(), Window, False, NoEventMask, &Event);
    // Returns once the server has processed the event; the program may still be reacting to it, so
    // a test has to wait for the effect.
    XSync(Connection.get(), False);
}

std::string XSessionTest::PrimarySelection()
{
    return Run("xclip -o -selection primary");
}
