// The window as users see it on a desktop, under a window manager that draws frames and honours
// the positions programs ask for. Catches a frame with the wrong title or in the wrong place, a
// client area of the wrong size, an error dialog that is not modal, falls behind the window or
// leaves the keyboard elsewhere, and a close button that does not end the program cleanly.
// Also takes the README's pictures.
#include "tests/support/PlonderLayout.h"
#include "tests/support/PlonderSession.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

namespace {

class WindowManagerTest : public PlonderSessionTest {
protected:
    static constexpr std::size_t SET_UP_REQUESTS = 6;

    bool WantsWindowManager() const override { return true; }

    void StartWithDaemon()
    {
        StartDaemon();
        StartPlonder();
        // The six-line set-up, all the window sends at start.
        WaitForRequests(SET_UP_REQUESTS);
    }

    // Where a window is in the window manager's stacking order, bottom first.
    std::ptrdiff_t StackingIndex(unsigned long Client)
    {
        const auto Stacking = WindowsProperty(0, "_NET_CLIENT_LIST_STACKING");
        return std::find(Stacking.begin(), Stacking.end(), Client) - Stacking.begin();
    }

    void ExpectDialogOnTop(unsigned long Dialog)
    {
        EXPECT_GT(StackingIndex(Dialog), StackingIndex(Window));
        EXPECT_LT(StackingIndex(Dialog),
                  static_cast<std::ptrdiff_t>(WindowsProperty(0, "_NET_CLIENT_LIST_STACKING").size()));
        EXPECT_THAT(WindowsProperty(0, "_NET_ACTIVE_WINDOW"), ::testing::ElementsAre(Dialog));
        EXPECT_EQ(FocusedClient(), Dialog);
    }
};

TGeometry Union(const TGeometry& A, const TGeometry& B)
{
    const int Left = std::min(A.Left, B.Left);
    const int Top = std::min(A.Top, B.Top);
    return {Left, Top, std::max(A.Left + A.Width, B.Left + B.Width) - Left,
            std::max(A.Top + A.Height, B.Top + B.Height) - Top};
}

// The program's position is that of the frame's outer corner, as X's default (north-west)
// gravity asks of a window manager; its size is that of the client area inside.
TEST_F(WindowManagerTest, FrameTitledPlonderSchaltenStandsAt446_281AroundA250x210ClientArea)
{
    StartWithDaemon();
    const TGeometry Frame = FrameGeometry(Window);
    const TGeometry Client = Geometry(Window);
    EXPECT_EQ(TextProperty(Window, "_NET_WM_VISIBLE_NAME"), "Plonder schalten");
    EXPECT_EQ(Frame.Left, layout::WINDOW_LEFT);
    EXPECT_EQ(Frame.Top, layout::WINDOW_TOP);
    EXPECT_EQ(Client.Width, layout::CLIENT_WIDTH);
    EXPECT_EQ(Client.Height, layout::CLIENT_HEIGHT);
    // Inside the frame, below its title bar.
    EXPECT_GE(Client.Left, Frame.Left);
    EXPECT_GE(Client.Top - Frame.Top, 10);
    EXPECT_LE(Client.Left + Client.Width, Frame.Left + Frame.Width);
    EXPECT_LE(Client.Top + Client.Height, Frame.Top + Frame.Height);

    // The pointer would light up the button under it.
    Run("xdotool mousemove 0 0");
    std::this_thread::sleep_for(500ms);
    Screenshot(Frame, SCREENSHOT_PATH);
}

TEST_F(WindowManagerTest, ErrorDialogIsModalStaysAboveTheWindowAndHasTheFocus)
{
    StartPlonder();
    Keys(WaitForWindow(DIALOG_TITLE), "alt+o");
    Window = WaitForWindow(WINDOW_TITLE);
    ClickButton("C On");
    const unsigned long Dialog = WaitForWindow(DIALOG_TITLE);

    EXPECT_THAT(AtomsProperty(Dialog, "_NET_WM_STATE"), ::testing::Contains("_NET_WM_STATE_MODAL"));
    EXPECT_THAT(WindowsProperty(Dialog, "WM_TRANSIENT_FOR"), ::testing::ElementsAre(Window));
    ExpectDialogOnTop(Dialog);

    // A click on the window neither raises it over the dialog nor takes the focus from it.
    const TGeometry Client = Geometry(Window);
    Click(Client.Left + 10, Client.Top + 10);
    std::this_thread::sleep_for(300ms);
    ExpectDialogOnTop(Dialog);

    Screenshot(Union(FrameGeometry(Window), FrameGeometry(Dialog)), DIALOG_SCREENSHOT_PATH);
    Keys(Dialog, "alt+o");
    EXPECT_FALSE(Program->WaitExit(500ms));
}

TEST_F(WindowManagerTest, TheFramesCloseButtonEndsTheProgramWithExitCodeZero)
{
    StartWithDaemon();
    const TGeometry Frame = FrameGeometry(Window);
    const int TitleBar = Geometry(Window).Top - Frame.Top;
    // The theme of the Debian package puts the close button at the right end of the title bar.
    Click(Frame.Left + Frame.Width - TitleBar / 2 - 2, Frame.Top + TitleBar / 2);
    EXPECT_EQ(Program->WaitExit(5s), 0);
    // The daemon notes the end of the connection; whatever came before that would be logged first.
    ASSERT_TRUE(WaitForEvent(LogPath, "disconnect"));
    EXPECT_EQ(ReadRequests(LogPath).size(), SET_UP_REQUESTS);
}

} // namespace
