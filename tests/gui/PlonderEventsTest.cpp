// Catches a button placed or sized other than laid out, a click that reaches another button's
// handler or none, and a wrong tab order. Which handler ran is read where its press lands: the
// six requests it sends (the look at both ports, then the press), in the daemon's packet log.
#include "tests/support/DaemonLog.h"
#include "tests/support/PlonderLayout.h"
#include "tests/support/PlonderSession.h"

#include <gmock/gmock.h>

#include <string>
#include <thread>

namespace {

struct TButtonLayout {
    std::string Name;
    int Left;
    int Top;
    // The requests of the click its handler makes, as Described: the reads of ports 'a' and 'b'
    // (GetPortConfiguration, 4), then the press (SetPortConfiguration, 3): socket line, action
    // line, both released.
    std::vector<std::string> Press;
};

// A logged request as function ID and payload, such as "4 61": a read and a press request that
// share a payload stay apart.
std::string Described(const TLoggedRequest& Request)
{
    return std::to_string(Request.FunctionID) + " " + Request.Payload;
}

std::vector<std::string> PressOf(const char* Socket, const char* Action)
{
    return {"4 61",
            "4 62",
            std::string("3 61") + Socket + "6f01",
            std::string("3 62") + Action + "6f01",
            std::string("3 61") + Socket + "6f00",
            std::string("3 62") + Action + "6f00",
            "2 62"};
}

TButtonLayout Button(const std::string& Caption, const char* Socket, const char* Action)
{
    const layout::TPoint Corner = layout::ButtonCorner(Caption);
    std::string Name = "Button" + Caption;
    std::erase(Name, ' ');
    return {Name, Corner.X, Corner.Y, PressOf(Socket, Action)};
}

// In tab order.
const TButtonLayout BUTTONS[] = {
    Button("A On", "01", "02"), Button("A Off", "01", "01"), Button("B On", "02", "02"), Button("B Off", "02", "01"),
    Button("C On", "04", "02"), Button("C Off", "04", "01"), Button("D On", "08", "02"), Button("D Off", "08", "01"),
};
// The six-line set-up, all the window sends at start.
constexpr size_t SET_UP_REQUESTS = 6;
// A click's look, its press and the read (GetPort 'b') that confirms it.
constexpr size_t CLICK_REQUESTS = 7;
constexpr int WIDTH = layout::BUTTON_WIDTH;
constexpr int HEIGHT = layout::BUTTON_HEIGHT;

class PlonderEventsTest : public PlonderSessionTest {
protected:
    void SetUp() override
    {
        PlonderSessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        StartDaemon();
        StartPlonder();
        ASSERT_EQ(WaitForDescribed(SET_UP_REQUESTS).size(), SET_UP_REQUESTS);
        // Inside a window manager's frame, if there is one.
        Client = ClientArea();
    }

    void ClickInWindow(int X, int Y) { Click(Client.Left + X, Client.Top + Y); }

    // The requests the daemon received, Described, once there are at least Count.
    std::vector<std::string> WaitForDescribed(size_t Count)
    {
        std::vector<std::string> Requests;
        for (const auto& Request : ::WaitForRequests(LogPath, Count)) {
            Requests.push_back(Described(Request));
        }
        return Requests;
    }

    // The clicks' requests since the set-up, in order; waits for Presses clicks.
    std::vector<std::string> PressesSinceSetUp(size_t Presses)
    {
        const auto All = WaitForDescribed(SET_UP_REQUESTS + CLICK_REQUESTS * Presses);
        return {All.begin() + static_cast<std::ptrdiff_t>(std::min(All.size(), SET_UP_REQUESTS)), All.end()};
    }

    TGeometry Client;
};

TEST_F(PlonderEventsTest, EachButtonCoversExactlyItsRectangleAndCallsItsOwnHandler)
{
    std::vector<std::string> Expected;
    for (const TButtonLayout& Button : BUTTONS) {
        SCOPED_TRACE(Button.Name);
        // One pixel outside each edge: nothing there may react.
        ClickInWindow(Button.Left - 1, Button.Top + HEIGHT / 2);
        ClickInWindow(Button.Left + WIDTH, Button.Top + HEIGHT / 2);
        ClickInWindow(Button.Left + WIDTH / 2, Button.Top - 1);
        ClickInWindow(Button.Left + WIDTH / 2, Button.Top + HEIGHT);
        // The outermost pixels inside.
        ClickInWindow(Button.Left, Button.Top);
        ClickInWindow(Button.Left + WIDTH - 1, Button.Top + HEIGHT - 1);
        // Events are handled in order, so a stray press from the clicks outside would come first.
        for (int Twice = 0; Twice < 2; ++Twice) {
            Expected.insert(Expected.end(), Button.Press.begin(), Button.Press.end());
        }
        EXPECT_EQ(PressesSinceSetUp(Expected.size() / CLICK_REQUESTS), Expected);
    }
    ClickInWindow(BUTTONS[0].Left + 1, BUTTONS[0].Top + 1);
    Expected.insert(Expected.end(), BUTTONS[0].Press.begin(), BUTTONS[0].Press.end());
    EXPECT_EQ(PressesSinceSetUp(Expected.size() / CLICK_REQUESTS), Expected);
}

TEST_F(PlonderEventsTest, TabMovesTheFocusThroughTheButtonsInLayoutOrder)
{
    std::vector<std::string> Expected;
    Keys(Window, "space");
    Expected.insert(Expected.end(), BUTTONS[0].Press.begin(), BUTTONS[0].Press.end());
    EXPECT_EQ(PressesSinceSetUp(1), Expected);
    for (std::size_t Index = 1; Index <= std::size(BUTTONS); ++Index) {
        Keys(Window, "Tab space");
        const auto& Press = BUTTONS[Index % std::size(BUTTONS)].Press;
        Expected.insert(Expected.end(), Press.begin(), Press.end());
        EXPECT_EQ(PressesSinceSetUp(Index + 1), Expected) << "after " << Index << " tabs";
    }
}

} // namespace
