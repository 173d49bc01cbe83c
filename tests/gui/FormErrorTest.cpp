// Catches an exception from a form's handler that is lost, crosses into GTK, shows the wrong
// dialog, text or button labels, or whose OK and Cancel do other than go on and end the process
// with code 0.
#include "tests/support/XSession.h"

#include <gmock/gmock.h>

#include <clocale>
#include <string>

namespace {

// The executable is FormTestApp.bin: the dialog's title drops the directory and extension.
constexpr const char* DIALOG_TITLE = "FormTestApp";
constexpr const char* FORM_TITLE = "Test form";
// The form's two buttons are 80 x 30 at (10, 10) and (110, 10) in its client area.
constexpr int RAISE_X = 50, ECHO_X = 150, BUTTON_Y = 25;

class FormErrorTest : public XSessionTest {
protected:
    std::unique_ptr<TChildProcess> StartForm(const std::string& Scenario, const std::string& Message)
    {
        auto Program = Start({FORM_TEST_EXE, Scenario, Message});
        EXPECT_EQ(Program->ReadLine(20s), "FormCreate FormTest");
        return Program;
    }

    // Clicks the form at this point of its client area, wherever a window manager's frame has put it.
    void ClickInForm(int X, int Y)
    {
        const unsigned long Window = WaitForWindow(FORM_TITLE);
        if (Window == 0) {
            return;
        }
        const TGeometry Form = ClientGeometry(Window);
        Click(Form.Left + X, Form.Top + Y);
    }

    void ExpectEchoWorks(TChildProcess& Program)
    {
        ClickInForm(ECHO_X, BUTTON_Y);
        EXPECT_EQ(Program.ReadLine(10s), "ButtonEchoClick ButtonEcho Echo");
    }
};

struct TMessageCase {
    std::string Scenario;
    std::string Message;
    std::string Shown;
};

void PrintTo(const TMessageCase& Case, std::ostream* Out)
{
    *Out << Case.Scenario << " \"" << Case.Message << "\"";
}

class DialogTextTest : public FormErrorTest, public ::testing::WithParamInterface<TMessageCase> {};

TEST_P(DialogTextTest, ShowsTheMessageWithOneFullStopAndBothChoices)
{
    auto Program = StartForm(GetParam().Scenario, GetParam().Message);
    if (GetParam().Scenario == "click-raises") {
        EXPECT_EQ(Program->ReadLine(20s), "Run");
        WaitForWindow(FORM_TITLE);
        ClickInForm(RAISE_X, BUTTON_Y);
        EXPECT_EQ(Program->ReadLine(10s), "ButtonRaiseClick ButtonRaise Raise");
    }
    const unsigned long Dialog = WaitForWindow(DIALOG_TITLE);
    EXPECT_EQ(DialogText(Dialog), ErrorDialogText(GetParam().Shown));
}

INSTANTIATE_TEST_SUITE_P(Messages, DialogTextTest,
                         ::testing::Values(TMessageCase{"create-raises", "Could not connect socket: Connection refused",
                                                        "Could not connect socket: Connection refused."},
                                           TMessageCase{"create-raises", "Not connected.", "Not connected."},
                                           TMessageCase{"click-raises", "Not connected", "Not connected."},
                                           TMessageCase{"click-raises", "Ends in a full stop.",
                                                        "Ends in a full stop."}),
                         [](const auto& Info) {
                             return Info.param.Scenario.substr(0, Info.param.Scenario.find('-')) +
                                    std::to_string(Info.index);
                         });

TEST_F(FormErrorTest, CreationErrorComesBeforeTheWindowAndOkOpensIt)
{
    auto Program = StartForm("create-raises", "Boom");
    const unsigned long Dialog = WaitForWindow(DIALOG_TITLE);
    EXPECT_THAT(VisibleWindows(FORM_TITLE), ::testing::IsEmpty());
    Keys(Dialog, "alt+o");
    EXPECT_EQ(Program->ReadLine(10s), "Run");
    WaitForWindow(FORM_TITLE);
    ExpectEchoWorks(*Program);
}

TEST_F(FormErrorTest, CreationErrorCancelEndsWithCodeZeroAndNoWindowEverShown)
{
    WatchMappings();
    auto Program = StartForm("create-raises", "Boom");
    const unsigned long Dialog = WaitForWindow(DIALOG_TITLE);
    Keys(Dialog, "alt+c");
    EXPECT_EQ(Program->WaitExit(10s), 0);
    // Every window the program ever mapped, though X has destroyed them all by now.
    EXPECT_THAT(MappedWindows(), ::testing::ElementsAre(Dialog));
}

// The text names the buttons OK and Cancel, so they read so on a German desktop too.
TEST_F(FormErrorTest, ButtonsReadOkAndCancelInEveryLocale)
{
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the locale de_DE.UTF-8 is not installed";
    std::setlocale(LC_ALL, "C");
    for (const std::string Locale : {"C.UTF-8", "de_DE.UTF-8"}) {
        auto Program = Start({FORM_TEST_EXE, "create-raises-show-buttons", "Boom"}, Locale);
        EXPECT_EQ(Program->ReadLine(20s), "FormCreate FormTest");
        EXPECT_EQ(Program->ReadLine(20s), "DialogButtons [Cancel] [OK]") << Locale;
        Keys(WaitForWindow(DIALOG_TITLE), "alt+c");
        EXPECT_EQ(Program->WaitExit(10s), 0) << Locale;
    }
}

TEST_F(FormErrorTest, ClickErrorOkKeepsTheWindowWorking)
{
    auto Program = StartForm("click-raises", "Boom");
    EXPECT_EQ(Program->ReadLine(20s), "Run");
    WaitForWindow(FORM_TITLE);
    for (int Round = 0; Round < 2; ++Round) {
        ClickInForm(RAISE_X, BUTTON_Y);
        EXPECT_EQ(Program->ReadLine(10s), "ButtonRaiseClick ButtonRaise Raise");
        Keys(WaitForWindow(DIALOG_TITLE), "alt+o");
        ExpectEchoWorks(*Program);
    }
    EXPECT_FALSE(Program->WaitExit(0ms));
}

TEST_F(FormErrorTest, ClickErrorCancelEndsWithCodeZero)
{
    auto Program = StartForm("click-raises", "Boom");
    WaitForWindow(FORM_TITLE);
    ClickInForm(RAISE_X, BUTTON_Y);
    Keys(WaitForWindow(DIALOG_TITLE), "alt+c");
    EXPECT_EQ(Program->WaitExit(10s), 0);
}

} // namespace
