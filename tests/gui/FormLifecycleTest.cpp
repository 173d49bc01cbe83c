// Catches a form class whose layout is missing or disagrees with the class yet is created
// silently, and a closed window that leaves the process running while other threads run.
#include "tests/gui/XSession.h"

#include <gmock/gmock.h>

#include <string>

namespace {

struct TCreationCase {
    std::string Scenario;
    std::string Error;
};

void PrintTo(const TCreationCase& Case, std::ostream* Out)
{
    *Out << Case.Scenario;
}

class FormCreationErrorTest : public XSessionTest, public ::testing::WithParamInterface<TCreationCase> {};

TEST_P(FormCreationErrorTest, FailsAtCreationWithAClearError)
{
    auto Program = Start({FORM_TEST_EXE, GetParam().Scenario});
    EXPECT_EQ(Program->ReadLine(20s), "CreateForm failed: " + GetParam().Error);
    EXPECT_EQ(Program->WaitExit(10s), 3);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FormCreationErrorTest,
    ::testing::Values(TCreationCase{"no-layout", "Form class TFormNoLayout has no layout description"},
        TCreationCase{"few-handlers",
            "Layout of TFormFewHandlers binds ButtonEcho.clicked to ButtonEchoClick, which TFormFewHandlers does "
            "not offer"},
        TCreationCase{"few-buttons",
            "Layout of TFormFewButtons names the button ButtonEcho, which TFormFewButtons does not offer"}),
    [](const auto& Info) { std::string Name = Info.param.Scenario; std::erase(Name, '-'); return Name; });

TEST_F(XSessionTest, WithoutTheRequirementAFormWithoutLayoutGetsAnEmptyWindow)
{
    auto Program = Start({FORM_TEST_EXE, "no-layout-allowed"});
    EXPECT_EQ(Program->ReadLine(20s), "Run");
    EXPECT_FALSE(Program->WaitExit(300ms));
}

TEST_F(XSessionTest, ClosingTheMainWindowEndsTheProcessWithinASecondWhileThreadsRun)
{
    auto Program = Start({FORM_TEST_EXE, "threads"});
    EXPECT_EQ(Program->ReadLine(20s), "FormCreate FormTest");
    const unsigned long Window = WaitForWindow("Test form");
    CloseWindow(Window);
    EXPECT_EQ(Program->WaitExit(1s), 0);
}

} // namespace
