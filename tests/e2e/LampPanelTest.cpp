// Catches a lamp panel that does not follow the simulator: a lamp that stays dark after "C On",
// a line that is never shown held or stays held, a view that loses track while the daemon
// restarts (which drops Plonder's packet connection, not the panel's watch), a view that does
// not come back when the simulator is replaced, and a window that stops answering while events
// stream in faster than it reads them.
#include "sim/view/ViewLayout.h"
#include "tests/support/DaemonLog.h"
#include "tests/support/Deadline.h"
#include "tests/support/Loopback.h"
#include "tests/support/PlonderLayout.h"
#include "tests/support/PlonderSession.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gmock/gmock.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace viewlayout;

struct TRgb {
    int R = 0, G = 0, B = 0;
};

enum class TLamp { On, Off, Held, Released, Unknown, Other };

const char* Name(TLamp Lamp)
{
    switch (Lamp) {
    case TLamp::On:
        return "on";
    case TLamp::Off:
        return "off";
    case TLamp::Held:
        return "held";
    case TLamp::Released:
        return "released";
    case TLamp::Unknown:
        return "unknown";
    default:
        return "other";
    }
}

// The panel's colours, told apart with room for any rounding.
TLamp Classify(TRgb C)
{
    const auto Near = [&C](int R, int G, int B) {
        return std::abs(C.R - R) < 24 && std::abs(C.G - G) < 24 && std::abs(C.B - B) < 24;
    };
    if (Near(255, 204, 26)) {
        return TLamp::On;
    }
    if (Near(64, 64, 64)) {
        return TLamp::Off;
    }
    if (Near(230, 26, 26)) {
        return TLamp::Held;
    }
    if (Near(89, 89, 89)) {
        return TLamp::Released;
    }
    if (Near(199, 199, 199)) {
        return TLamp::Unknown;
    }
    return TLamp::Other;
}

class LampPanelTest : public PlonderSessionTest {
protected:
    static constexpr const char* VIEW_TITLE = "vexasim \u2014 sockets";
    // Right of the Plonder window (and of its frame, under a window manager, a few pixels wider).
    static constexpr int VIEW_LEFT = layout::WINDOW_LEFT + layout::CLIENT_WIDTH + 10;
    static constexpr int VIEW_TOP = layout::WINDOW_TOP;

    void SetUp() override
    {
        PlonderSessionTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        Display = XOpenDisplay(Server->Display().c_str());
        ASSERT_NE(Display, nullptr);
        // A failed read reports itself as the colour (-1, -1, -1) instead of ending the test.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
        StartDaemon();
        StartPlonder();
        ASSERT_NE(Window, 0ul);
        StartView(Daemon->ControlPort);
    }

    void TearDown() override
    {
        View.reset();
        if (Display) {
            XCloseDisplay(Display);
        }
        PlonderSessionTest::TearDown();
    }

    void StartView(uint16_t ControlPort)
    {
        View = Start({VEXASIM_VIEW_PATH, "--control-port", std::to_string(ControlPort), "--geometry",
                      "+" + std::to_string(VIEW_LEFT) + "+" + std::to_string(VIEW_TOP)});
        ViewWindow = WaitForWindow(VIEW_TITLE);
        ASSERT_NE(ViewWindow, 0ul);
        // Placed as asked: the outer corner of its frame, if a window manager draws one, or of the
        // window itself; the lamps are read inside, in its client area.
        ViewArea = Geometry(ViewWindow);
        const TGeometry Frame = FrameGeometry(ViewWindow);
        ASSERT_EQ((TGeometry{Frame.Left, Frame.Top, ViewArea.Width, ViewArea.Height}),
                  (TGeometry{VIEW_LEFT, VIEW_TOP, WIDTH, HEIGHT}));
    }

    TRgb PixelAt(int X, int Y)
    {
        XImage* Image = XGetImage(Display, DefaultRootWindow(Display), X, Y, 1, 1, AllPlanes, ZPixmap);
        if (!Image) {
            return {-1, -1, -1};
        }
        const unsigned long Pixel = XGetPixel(Image, 0, 0);
        XDestroyImage(Image);
        return {static_cast<int>(Pixel >> 16 & 0xFF), static_cast<int>(Pixel >> 8 & 0xFF),
                static_cast<int>(Pixel & 0xFF)};
    }

    TLamp Socket(char Letter) { return Classify(PixelAt(ViewArea.Left + LampX(Letter - 'A'), ViewArea.Top + LAMP_Y)); }
    TLamp Line(int Index)
    {
        return Classify(PixelAt(ViewArea.Left + IndicatorX(Index), ViewArea.Top + IndicatorY(Index)));
    }

    // Polls Read until it gives Expected; the last value seen otherwise.
    TLamp WaitFor(const std::function<TLamp()>& Read, TLamp Expected, std::chrono::milliseconds Timeout = 20s)
    {
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        TLamp Seen = Read();
        while (Seen != Expected && std::chrono::steady_clock::now() < Deadline) {
            std::this_thread::sleep_for(5ms);
            Seen = Read();
        }
        return Seen;
    }

    // Clicks Caption and follows the panel through the press: the socket's and the action's
    // lines lit while held and dark after, then the lamp in its new state.
    void PressAndFollow(const std::string& Caption, TLamp LampAfter)
    {
        const char Letter = Caption[0];
        const int SocketLine = Letter - 'A';
        const int ActionLine = Caption.ends_with("On") ? 9 : 8;
        ClickButton(Caption);
        EXPECT_STREQ(Name(WaitFor([&] { return Line(SocketLine); }, TLamp::Held)), "held") << Caption;
        // Driven by the press's second request, so it may light a moment after the socket's line.
        EXPECT_STREQ(Name(WaitFor([&] { return Line(ActionLine); }, TLamp::Held)), "held") << Caption;
        EXPECT_STREQ(Name(WaitFor([&] { return Line(SocketLine); }, TLamp::Released)), "released") << Caption;
        EXPECT_STREQ(Name(WaitFor([&] { return Line(ActionLine); }, TLamp::Released)), "released") << Caption;
        EXPECT_STREQ(Name(WaitFor([&] { return Socket(Letter); }, LampAfter)), Name(LampAfter)) << Caption;
        EXPECT_EQ(SocketIsOn(Letter), LampAfter == TLamp::On) << Caption;
    }

    ::Display* Display = nullptr;
    std::unique_ptr<TChildProcess> View;
    unsigned long ViewWindow = 0;
    TGeometry ViewArea;
};

// Pings a window as a window manager does (_NET_WM_PING, which the toolkit answers from its main
// loop) and waits for the answer on the root window. A connection of its own, for one thread.
class TPinger {
public:
    TPinger(const std::string& DisplayName, unsigned long Window)
        : Connection(XOpenDisplay(DisplayName.c_str())),
          Window(Window)
    {
        if (Connection != nullptr) {
            Root = DefaultRootWindow(Connection);
            XSelectInput(Connection, Root, SubstructureNotifyMask);
            Protocols = XInternAtom(Connection, "WM_PROTOCOLS", False);
            Ping = XInternAtom(Connection, "_NET_WM_PING", False);
        }
    }
    ~TPinger()
    {
        if (Connection != nullptr) {
            XCloseDisplay(Connection);
        }
    }
    TPinger(const TPinger&) = delete;
    TPinger& operator=(const TPinger&) = delete;

    // How long the answer took; Timeout if none came.
    std::chrono::milliseconds operator()(std::chrono::milliseconds Timeout)
    {
        XEvent Event{};
        Event.xclient.type = ClientMessage;
        Event.xclient.window = Window;
        Event.xclient.message_type = Protocols;
        Event.xclient.format = 32;
        Event.xclient.data.l[0] = static_cast<long>(Ping);
        Event.xclient.data.l[1] = ++Stamp;
        Event.xclient.data.l[2] = static_cast<long>(Window);
        const auto Sent = std::chrono::steady_clock::now();
        XSendEvent(Connection, Window, False, NoEventMask, &Event);
        XFlush(Connection);
        const auto Deadline = Sent + Timeout;
        while (std::chrono::steady_clock::now() < Deadline) {
            while (XPending(Connection) > 0) {
                XEvent Reply;
                XNextEvent(Connection, &Reply);
                if (Reply.type == ClientMessage && Reply.xclient.window == Root &&
                    static_cast<Atom>(Reply.xclient.data.l[0]) == Ping && Reply.xclient.data.l[1] == Stamp) {
                    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 Sent);
                }
            }
            pollfd Wait{ConnectionNumber(Connection), POLLIN, 0};
            poll(&Wait, 1, 5);
        }
        return Timeout;
    }

    bool Open() const { return Connection != nullptr; }

private:
    ::Display* Connection;
    unsigned long Window;
    unsigned long Root = 0;
    Atom Protocols = 0;
    Atom Ping = 0;
    long Stamp = 0;
};

TEST_F(LampPanelTest, LampsAndLinesFollowRealClicksAndTheViewStaysRightAcrossRestarts)
{
    for (const char Letter : {'A', 'B', 'C', 'D'}) {
        EXPECT_STREQ(Name(WaitFor([&] { return Socket(Letter); }, TLamp::Off)), "off") << Letter;
    }
    for (const int Index : {0, 1, 2, 3, 8, 9}) {
        EXPECT_STREQ(Name(Line(Index)), "released") << Index;
    }

    PressAndFollow("C On", TLamp::On);
    EXPECT_STREQ(Name(Socket('A')), "off");

    // A daemon restart drops Plonder, which reconnects by itself; the panel goes on as it was.
    ASSERT_THAT(Control("restart 500"), ::testing::StartsWith("ok dropped 1"));
    ASSERT_TRUE(WaitForEvent(LogPath, "connect", 2));
    EXPECT_STREQ(Name(Socket('C')), "on");
    PressAndFollow("C Off", TLamp::Off);
    PressAndFollow("B On", TLamp::On);

    // A simulator that goes away shows as "not connected"; a new one on the same ports is
    // followed from its own state, all sockets off.
    const uint16_t Port = Daemon->Port;
    const uint16_t ControlPort = Daemon->ControlPort;
    const auto Connections = [this] {
        std::size_t Count = 0;
        for (const auto& Line : ReadLogLines(LogPath)) {
            Count += Line.value("event", "") == "connect";
        }
        return Count;
    };
    const std::size_t ConnectionsBefore = Connections();
    Daemon.reset();
    EXPECT_STREQ(Name(WaitFor([&] { return Socket('B'); }, TLamp::Unknown)), "unknown");
    Daemon = std::make_unique<simtest::TSimProcess>(std::vector<std::string>{
        "--quiet", "--log", LogPath, "--port", std::to_string(Port), "--control-port", std::to_string(ControlPort)});
    EXPECT_STREQ(Name(WaitFor([&] { return Socket('B'); }, TLamp::Off)), "off");
    // Plonder finds the new simulator by itself, in its own time; a click before that would only
    // say "Not connected.".
    const auto NewDeadline = std::chrono::steady_clock::now() + 20s;
    while (Connections() == ConnectionsBefore && std::chrono::steady_clock::now() < NewDeadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(Connections(), ConnectionsBefore);
    PressAndFollow("D On", TLamp::On);
}

// Plays vexasim's control port for the panel, faster than any simulator: answers `watch` with
// the state so far, then streams socket C on and off as fast as the panel's socket takes it until
// told to stop, and ends with D on, which the stream never carries: a panel that stopped applying
// lines somewhere in it never shows that. vexasim itself makes its lines no faster than the panel reads
// them, so only a peer of the test's own shows a panel that reads until the stream runs dry.
class TWatchStorm {
public:
    TWatchStorm() : Thread([this] { Run(); }) {}
    ~TWatchStorm()
    {
        Quit = true;
        Thread.join();
    }
    TWatchStorm(const TWatchStorm&) = delete;
    TWatchStorm& operator=(const TWatchStorm&) = delete;

    uint16_t Port() const { return Listener.Port(); }
    void Stop() { Storming = false; }
    // When the last line, D on, went out; nothing before.
    std::optional<std::chrono::steady_clock::time_point> Ended()
    {
        const auto Ticks = EndedAt.load();
        if (Ticks == 0) {
            return std::nullopt;
        }
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(Ticks));
    }

private:
    static std::string Snapshot(bool DOn)
    {
        std::string Lines;
        for (const char* Name : {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "b0", "b1", "b2", "b3", "b4", "b5",
                                 "b6", "b7"}) {
            Lines += std::string(Lines.empty() ? "" : ",") + "\"" + Name + "\":false";
        }
        return std::string("ok {\"sockets\":{\"A\":false,\"B\":false,\"C\":false,\"D\":") +
               (DOn ? "true" : "false") + "},\"lines\":{" + Lines + "},\"clients\":0}\n";
    }

    // Writes what the socket takes now; false once the panel has gone.
    static bool SendSome(int Fd, const std::string& Text, size_t& Offset)
    {
        pollfd Ready{Fd, POLLOUT, 0};
        if (poll(&Ready, 1, 50) <= 0) {
            return true;
        }
        const ssize_t Sent = send(Fd, Text.data() + Offset, Text.size() - Offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (Sent < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        Offset += static_cast<size_t>(Sent);
        return true;
    }

    void Run()
    {
        std::string Chunk;
        while (Chunk.size() < 64 * 1024) {
            Chunk += "{\"event\":\"socket\",\"socket\":\"C\",\"on\":true,\"t_ms\":1}\n"
                     "{\"event\":\"socket\",\"socket\":\"C\",\"on\":false,\"t_ms\":1}\n";
        }
        const std::string Last = "{\"event\":\"socket\",\"socket\":\"D\",\"on\":true,\"t_ms\":2}\n";
        int Fd = -1;
        std::string Out; // what the current connection still has to get
        size_t Offset = 0;
        bool Done = false; // D on has gone out: what every later answer says
        while (!Quit) {
            pollfd Incoming{Listener.ListenDescriptor(), POLLIN, 0};
            if (poll(&Incoming, 1, Fd < 0 ? 50 : 0) > 0) {
                if (Fd >= 0) {
                    close(Fd);
                }
                Fd = accept4(Listener.ListenDescriptor(), nullptr, nullptr, SOCK_CLOEXEC);
                Out = Snapshot(Done); // the command `watch` is taken as read
                Offset = 0;
            }
            if (Fd < 0) {
                continue;
            }
            if (Offset == Out.size()) {
                if (Storming) {
                    Out = Chunk;
                    Offset = 0;
                } else if (!Done) {
                    Out = Last;
                    Offset = 0;
                } else {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
            }
            if (!SendSome(Fd, Out, Offset)) {
                close(Fd);
                Fd = -1;
                continue;
            }
            if (!Done && !Storming && Out == Last && Offset == Out.size()) {
                Done = true;
                EndedAt = std::chrono::steady_clock::now().time_since_epoch().count();
            }
        }
        if (Fd >= 0) {
            close(Fd);
        }
    }

    TLoopbackListener Listener;
    std::atomic<bool> Storming{true};
    std::atomic<bool> Quit{false};
    std::atomic<std::chrono::steady_clock::rep> EndedAt{0};
    std::thread Thread;
};

// For 5 s the watch stream comes faster than the panel reads it. The window still answers the
// window manager's ping at once, and once the stream stops the lamps soon show where it ended.
TEST_F(LampPanelTest, AnswersPingsWhileWatchLinesStreamAndCatchesUpAtTheEnd)
{
    TWatchStorm Storm;
    View.reset();
    StartView(Storm.Port());
    TPinger Pinger(Server->Display(), ViewWindow);
    ASSERT_TRUE(Pinger.Open());
    std::chrono::milliseconds Slowest{0};
    int Pings = 0;
    const auto StormEnd = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < StormEnd) {
        Slowest = std::max(Slowest, Pinger(1s));
        ++Pings;
        std::this_thread::sleep_for(20ms);
    }
    Storm.Stop();
    const auto Shown = [&] {
        return Socket('D') == TLamp::On && Socket('C') == TLamp::Off && Line(2) == TLamp::Released &&
               Line(9) == TLamp::Released;
    };
    // D on is the stream's last line and in no other: once it shows, the panel applied them all.
    const bool Caught = WaitUntil([&] { return Storm.Ended() && Shown(); }, 10s, 5ms);
    const auto ShownAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(Storm.Ended()) << "the storm's last line never went out";
    ASSERT_TRUE(Caught) << "socket C " << Name(Socket('C')) << ", D " << Name(Socket('D'))
                        << " 10 s after the last line";
    const auto Late = std::chrono::duration_cast<std::chrono::milliseconds>(ShownAt - *Storm.Ended());
    std::printf("%d pings, the slowest answered in %lld ms; D on shown %lld ms after the last line\n", Pings,
                static_cast<long long>(Slowest.count()), static_cast<long long>(Late.count()));
    EXPECT_LT(Slowest, 200ms);
    EXPECT_LT(Late, 250ms);
}

// Help and a usage error need no display: a user reads them wherever the program is installed.
TEST(LampPanelOptions, HelpAndUsageErrorsNeedNoDisplay)
{
    const auto NoDisplay = TChildOptions().Unset("DISPLAY").Errors(TErrors::Capture);
    const TRunResult Help = RunToEnd({VEXASIM_VIEW_PATH, "--help"}, 30s, NoDisplay);
    EXPECT_EQ(Help.Exit, 0) << Help.Errors;
    EXPECT_THAT(Help.Output, ::testing::HasSubstr("--control-port"));
    const TRunResult Bad = RunToEnd({VEXASIM_VIEW_PATH, "--control-port", "0"}, 30s, NoDisplay);
    EXPECT_EQ(Bad.Exit, 2);
    EXPECT_THAT(Bad.Errors, ::testing::HasSubstr("vexasim-view: --control-port must be 1 to 65535"));
    const TRunResult Shown = RunToEnd({VEXASIM_VIEW_PATH}, 30s, NoDisplay);
    EXPECT_EQ(Shown.Exit, 1);
    EXPECT_THAT(Shown.Errors, ::testing::HasSubstr("vexasim-view: cannot open the display"));
}

} // namespace
