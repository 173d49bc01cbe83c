// Catches a form class whose layout is missing or disagrees with the class yet is created
// silently, and a closed window that leaves the process running while other threads run.
#include "tests/support/XSession.h"

#include <gmock/gmock.h>

#include <string>
#include <thread>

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

INSTANTIATE_TEST_SUITE_P(
    Layouts, FormCreationErrorTest,
    ::testing::Values(
        TCreationCase{"no-layout", "Form class TFormNoLayout has no layout description"},
        TCreationCase{
            "few-handlers",
            "Layout of TFormFewHandlers binds ButtonEcho.clicked to ButtonEchoClick, which TFormFewHandlers does "
            "not offer"},
        TCreationCase{"few-buttons",
                      "Layout of TFormFewButtons names the button ButtonEcho, which TFormFewButtons does not offer"}),
    [](const auto& Info) {
        std::string Name = Info.param.Scenario;
        std::erase(Name, '-');
        return Name;
    });

TEST_F(XSessionTest, WithoutTheRequirementAFormWithoutLayoutGetsAnEmptyWindow)
{
    WatchMappings();
    auto Program = Start({FORM_TEST_EXE, "no-layout-allowed"});
    EXPECT_EQ(Program->ReadLine(20s), "Run");
    const auto Deadline = std::chrono::steady_clock::now() + 20s;
    while (MappedWindows().empty() && std::chrono::steady_clock::now() < Deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // One window, shown, with nothing in it: its only child window is the 1 x 1 one that GTK
    // keeps off-screen for the keyboard focus; a button or a container would add another.
    ASSERT_EQ(MappedWindows().size(), 1u);
    EXPECT_THAT(Run("xwininfo -children -id " + std::to_string(MappedWindows().front())),
                ::testing::AllOf(::testing::HasSubstr("1 child:"), ::testing::HasSubstr("1x1+-1+-1")));
    EXPECT_FALSE(Program->WaitExit(0ms));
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
