// Catches a button placed, sized or captioned other than laid out, a click that reaches another
// button's handler or none, and a wrong tab order, using the program built with traced handlers.
#include "tests/gui/TestEndpoint.h"
#include "tests/gui/XSession.h"
#include "tests/sim/SimProcess.h"

#include <gmock/gmock.h>

#include <string>

namespace {

struct TButtonLayout {
    std::string Name;
    std::string Caption;
    int Left;
    int Top;
};

// In tab order.
const TButtonLayout BUTTONS[] = {
    {"ButtonAOn", "A On", 48, 32},
    {"ButtonAOff", "A Off", 128, 32},
    {"ButtonBOn", "B On", 48, 72},
    {"ButtonBOff", "B Off", 128, 72},
    {"ButtonCOn", "C On", 48, 112},
    {"ButtonCOff", "C Off", 128, 112},
    {"ButtonDOn", "D On", 48, 152},
    {"ButtonDOff", "D Off", 128, 152},
};
constexpr int WIDTH = 75;
constexpr int HEIGHT = 25;
constexpr int WINDOW_LEFT = 446;
constexpr int WINDOW_TOP = 281;

std::string Traced(const TButtonLayout& Button)
{
    return Button.Name + "Click " + Button.Name + " " + Button.Caption;
}

class PlonderEventsTest : public XSessionTest {
protected:
    void SetUp() override
    {
        XSessionTest::SetUp();
        PointPlonderAt(Daemon.Port);
        Program = Start({PLONDER_TRACE_EXE});
        EXPECT_EQ(Program->ReadLine(20s), "FormCreate FormPlonderMain");
        Window = WaitForWindow("Plonder schalten");
    }

    void ClickInWindow(int X, int Y) { Click(WINDOW_LEFT + X, WINDOW_TOP + Y); }

    simtest::TSimProcess Daemon;
    std::unique_ptr<TChildProcess> Program;
    unsigned long Window = 0;
};

TEST_F(PlonderEventsTest, EachButtonCoversExactlyItsRectangleAndCallsItsOwnHandler)
{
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
        // Events are handled in order, so a stray call from the clicks outside would come first.
        EXPECT_EQ(Program->ReadLine(10s), Traced(Button));
        EXPECT_EQ(Program->ReadLine(10s), Traced(Button));
    }
    ClickInWindow(BUTTONS[0].Left + 1, BUTTONS[0].Top + 1);
    EXPECT_EQ(Program->ReadLine(10s), Traced(BUTTONS[0]));
}

TEST_F(PlonderEventsTest, TabMovesTheFocusThroughTheButtonsInLayoutOrder)
{
    Keys(Window, "space");
    EXPECT_EQ(Program->ReadLine(10s), Traced(BUTTONS[0]));
    for (std::size_t Index = 1; Index <= std::size(BUTTONS); ++Index) {
        Keys(Window, "Tab space");
        EXPECT_EQ(Program->ReadLine(10s), Traced(BUTTONS[Index % std::size(BUTTONS)])) << "after " << Index << " tabs";
    }
}

} // namespace
