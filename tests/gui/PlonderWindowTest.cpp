// Catches a main window that opens with the wrong title, place, size or icon, shows a dialog on
// a click that succeeds, or keeps the process alive after it is closed.
#include "tests/support/PlonderLayout.h"
#include "tests/support/PlonderSession.h"

#include <gmock/gmock.h>

namespace {

class PlonderWindowTest : public PlonderSessionTest {
protected:
    void SetUp() override
    {
        PlonderSessionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        WatchMappings();
        // Not quiet: it prints a line for each key press it sees.
        Daemon =
            std::make_unique<simtest::TSimProcess>(std::vector<std::string>{"--port", std::to_string(PLONDER_PORT)});
        StartPlonder();
    }
};

// The place is that of the outer corner of what the user sees: a window manager's frame, or the
// window itself on a bare server. The size is the client area's.
TEST_F(PlonderWindowTest, OpensWithItsTitlePlaceClientSizeAndIcon)
{
    const TGeometry Client = Geometry(Window);
    const TGeometry Frame = FrameGeometry(Window);
    EXPECT_EQ((TGeometry{Frame.Left, Frame.Top, Client.Width, Client.Height}),
              (TGeometry{layout::WINDOW_LEFT, layout::WINDOW_TOP, layout::CLIENT_WIDTH, layout::CLIENT_HEIGHT}));
    if (UnderWindowManager()) {
        EXPECT_GT(Client.Top, Frame.Top) << "no title bar above the client area";
    } else {
        EXPECT_EQ(Client, Frame);
    }
    EXPECT_THAT(Run("xprop -id " + std::to_string(Window) + " WM_NAME _NET_WM_ICON"),
                ::testing::AllOf(::testing::HasSubstr("\"Plonder schalten\""), ::testing::HasSubstr("Icon (32 x 32)")));
}

TEST_F(PlonderWindowTest, ClicksOnTheButtonsShowNoDialog)
{
    const TGeometry Client = ClientGeometry(Window);
    for (const char Socket : {'A', 'B', 'C', 'D'}) {
        for (const std::string Action : {" On", " Off"}) {
            const layout::TPoint Centre = layout::ButtonCentre(Socket + Action);
            Click(Client.Left + Centre.X, Client.Top + Centre.Y);
        }
    }
    int Presses = 0;
    while (const auto Line = Daemon->ReadLine(10s)) {
        if (Line->find("held") != std::string::npos && ++Presses == 8) {
            break;
        }
    }
    EXPECT_EQ(Presses, 8);
    // Whatever its title, a dialog is a second window mapped on the display.
    EXPECT_FALSE(Program->WaitExit(500ms));
    EXPECT_THAT(MappedWindows(), ::testing::ElementsAre(Window));
    EXPECT_THAT(VisibleWindows(WINDOW_TITLE), ::testing::ElementsAre(Window));
}

TEST_F(PlonderWindowTest, ClosingTheWindowEndsTheProcessWithExitCodeZero)
{
    CloseWindow(Window);
    EXPECT_EQ(Program->WaitExit(1s), 0);
}

} // namespace
