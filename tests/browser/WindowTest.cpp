// A press made in the window shows on the page: the shipped Plonder on an X server of the test's
// own, against a vexasim on the port it was built for, and the browser test's Window case (its
// own plonder-web and Chromium) clicking the window's buttons where this fixture says they are.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/PlonderLayout.h"
#include "tests/support/PlonderSession.h"

namespace {

class WebWindowTest : public PlonderSessionTest {};

TEST_F(WebWindowTest, APressInTheWindowShowsOnThePage)
{
    StartDaemon();
    StartPlonder();
    const TGeometry Client = ClientArea();
    std::string Clicks;
    for (const std::string Caption : {"B On", "B Off"}) {
        const layout::TPoint Centre = layout::ButtonCentre(Caption);
        Clicks += (Clicks.empty() ? "" : ";") + Caption + "=" + std::to_string(Client.Left + Centre.X) + "," +
                  std::to_string(Client.Top + Centre.Y);
    }
    const TRunResult Run =
        RunToEnd({"/usr/bin/python3", BROWSER_TESTS, "Window"}, 240s,
                 TChildOptions()
                     .Set(std::string("PLONDER_WEB=") + WEB_PATH)
                     .Set(std::string("PLONDER_VEXASIM=") + VEXASIM_PATH)
                     .Set(std::string("PLONDER_SWITCH=") + SWITCH_PATH)
                     .Set(std::string("PLONDER_AXE_JS=") + AXE_JS)
                     .Set(std::string("PLONDER_SCRATCH=") + WEB_SCRATCH_DIRECTORY)
                     .Set("PYTHONDONTWRITEBYTECODE=1")
                     .Set("PLONDER_WINDOW_CLICKS=" + Clicks)
                     .Set("PLONDER_DAEMON=" + std::to_string(Daemon->Port) + "," + std::to_string(Daemon->ControlPort))
                     .Set("DISPLAY=" + Server->Display())
                     .Errors(TErrors::IntoOutput));
    std::printf("%s", Run.Output.c_str());
    if (Run.Exit == 77) {
        GTEST_SKIP() << "the browser test skipped: " << Run.Output;
    }
    EXPECT_EQ(Run.Exit, 0) << Run.Output;
}

} // namespace
