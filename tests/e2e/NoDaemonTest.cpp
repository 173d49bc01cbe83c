// Catches a start without a daemon that shows no dialog or the wrong one, shows it after the
// window, leaves the window unusable after OK, lets a click wait 300 ms or send anything, or
// ends with a code other than 0 on Cancel.
#include "tests/support/PlonderLayout.h"
#include "tests/support/PlonderSession.h"
#include "tests/support/ScriptedPeer.h"

#include <gmock/gmock.h>

#include <chrono>
#include <stdexcept>

namespace {

class NoDaemonTest : public PlonderSessionTest {
protected:
    void SetUp() override
    {
        PlonderSessionTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        WatchMappings();
        StartPlonder();
        Dialog = WaitForWindow(DIALOG_TITLE);
    }

    unsigned long Dialog = 0;
};

TEST_F(NoDaemonTest, DialogComesBeforeTheWindowAndOkOpensAWindowWhoseClicksFailAtOnce)
{
    EXPECT_EQ(DialogText(Dialog), ErrorDialogText("Could not connect socket: Connection refused."));
    EXPECT_THAT(VisibleWindows(WINDOW_TITLE), ::testing::IsEmpty());
    Keys(Dialog, "alt+o");
    Window = WaitForWindow(WINDOW_TITLE);

    // A daemon that comes later is not tried: the program only reconnects a connection it had.
    TScriptedPeer Peer;
    Peer.StopListening();
    Peer.Listen(PLONDER_PORT);
    // The gap from the click to the dialog on the server's clock: from the click's arrival there
    // to the dialog's mapping as the watcher saw it, with no program start or polling in between.
    long Fastest = 1L << 30;
    for (const char* Caption : {"C On", "A Off", "D On"}) {
        const layout::TPoint Centre = layout::ButtonCentre(Caption);
        const unsigned long Before = TimedClick(ClientArea().Left + Centre.X, ClientArea().Top + Centre.Y);
        const unsigned long ClickDialog = WaitForWindow(DIALOG_TITLE);
        const auto Mapped = Watcher->WaitForMapping(ClickDialog, 10s);
        EXPECT_TRUE(Mapped) << Caption;
        if (Mapped) {
            Fastest = std::min(Fastest, static_cast<long>(Mapped->ServerTime - Before));
        }
        EXPECT_EQ(DialogText(ClickDialog), ErrorDialogText("Not connected.")) << Caption;
        Keys(ClickDialog, "alt+o");
        while (!VisibleWindows(DIALOG_TITLE).empty()) {
            std::this_thread::sleep_for(20ms);
        }
    }
    // The quickest of three, so that a busy machine does not look like a 300 ms wait.
    std::printf("click to dialog: %ld ms at the quickest\n", Fastest);
    EXPECT_GE(Fastest, 0);
    // A click that waits 300 ms first can never show less, however idle the machine.
    EXPECT_LT(Fastest, 300);
    EXPECT_THROW(Peer.Accept(500), std::runtime_error);
    EXPECT_FALSE(Program->WaitExit(0ms));
}

TEST_F(NoDaemonTest, CancelEndsWithCodeZeroAndNoWindowEverShown)
{
    Keys(Dialog, "alt+c");
    EXPECT_EQ(Program->WaitExit(10s), 0);
    // Every window the program ever mapped, though X has destroyed them all by now.
    EXPECT_THAT(MappedWindows(), ::testing::ElementsAre(Dialog));
}

} // namespace
