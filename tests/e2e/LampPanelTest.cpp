// Catches a lamp panel that does not follow the simulator: a lamp that stays dark after "C On",
// a line that is never shown held or stays held, a view that loses track while the daemon
// restarts (which drops Plonder's packet connection, not the panel's watch), a view that does
// not come back when the simulator is replaced, and a window that stops answering while events
// stream in faster than it reads them.
#include "sim/view/ViewLayout.h"
#include "tests/support/DaemonLog.h"
#include "tests/support/PlonderLayout.h"
#include "tests/support/PlonderSession.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gmock/gmock.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <functional>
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
        StartView();
    }

    void TearDown() override
    {
        View.reset();
        if (Display) {
            XCloseDisplay(Display);
        }
        PlonderSessionTest::TearDown();
    }

    void StartView()
    {
        View = Start({VEXASIM_VIEW_PATH, "--control-port", std::to_string(Daemon->ControlPort), "--geometry",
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

// A client presses C On and C Off back to back, as fast as the daemon takes them, for 5 s: far
// more watch lines than the panel can read. The window still answers the window manager's ping
// at once, and the lamps show where the presses ended soon after the last one.
TEST_F(LampPanelTest, AnswersPingsWhileEventsStreamAndCatchesUpAtTheEnd)
{
    ASSERT_STREQ(Name(WaitFor([&] { return Socket('C'); }, TLamp::Off)), "off");
    std::atomic<bool> Finished{false};
    std::atomic<bool> LastOn{false};
    std::atomic<std::chrono::steady_clock::rep> Ended{0};
    std::thread Presser([&] {
        simtest::TClient Client(Daemon->Port);
        Client.Send(Concat({Request(3, {'a', 0x04, 'o', 0}, false), Request(3, {'b', 0x03, 'o', 0}, false)}));
        const auto Stop = std::chrono::steady_clock::now() + 5s;
        bool On = false;
        while (std::chrono::steady_clock::now() < Stop) {
            TByteArray Batch;
            for (int i = 0; i < 64; ++i) {
                On = !On;
                const uint8_t Action = On ? 0x02 : 0x01;
                for (const TByteArray& Step :
                     {Request(13, {'a', 0x04, 0x04}, false), Request(13, {'b', Action, Action}, false),
                      Request(13, {'a', 0x04, 0x00}, false), Request(13, {'b', Action, 0x00}, false)}) {
                    Batch.insert(Batch.end(), Step.begin(), Step.end());
                }
            }
            if (!Client.Send(Batch)) {
                break;
            }
        }
        // Its answer shows that the daemon has handled every press before it.
        Client.Send(Request(2, {'a'}, true, 3));
        Client.Receive(60s);
        LastOn = On;
        Ended = std::chrono::steady_clock::now().time_since_epoch().count();
        Finished = true;
    });

    TPinger Pinger(Server->Display(), ViewWindow);
    ASSERT_TRUE(Pinger.Open());
    std::chrono::milliseconds Slowest{0};
    int Pings = 0;
    while (!Finished) {
        Slowest = std::max(Slowest, Pinger(2s));
        ++Pings;
        std::this_thread::sleep_for(20ms);
    }
    Presser.join();
    const auto End = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(Ended.load()));
    const TLamp Expected = LastOn ? TLamp::On : TLamp::Off;
    const auto Shown = [&] {
        return Socket('C') == Expected && Line(2) == TLamp::Released && Line(9) == TLamp::Released &&
               Line(8) == TLamp::Released;
    };
    while (!Shown() && std::chrono::steady_clock::now() < End + 5s) {
        std::this_thread::sleep_for(5ms);
    }
    const auto Late = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - End);
    std::printf("%d pings, the slowest answered in %lld ms; final state shown %lld ms after the last press\n", Pings,
                static_cast<long long>(Slowest.count()), static_cast<long long>(Late.count()));
    EXPECT_LT(Slowest, 200ms);
    EXPECT_TRUE(Shown()) << "socket C " << Name(Socket('C')) << ", expected " << Name(Expected);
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
