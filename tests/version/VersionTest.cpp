// Catches a program without --version, one that names another version than the project's or
// does more than print it, and a library whose version macros or run-time call disagree with
// the project's version (the one in the top CMakeLists.txt, which the packages carry).
#include <gtest/gtest.h>

#include <deviceaccess/DeviceAccessVersion.h>

#include "tests/support/ChildProcess.h"

using deviceaccess::DeviceAccessVersion;
using deviceaccess::DeviceAccessVersionNumber;

namespace {

using namespace std::chrono_literals;

TEST(Version, EachProgramPrintsItsNameAndTheProjectsVersion)
{
    struct Case {
        std::string Name;
        std::string Path;
    };
    const std::vector<Case> Cases = {
        {"plonder-switch", SWITCH_PATH},
        {"plonder-mqtt", MQTT_PATH},
        {"vexasim", VEXASIM_PATH},
#ifdef VIEW_PATH
        {"vexasim-view", VIEW_PATH},
#endif
    };
    for (const Case& c : Cases) {
        const TRunResult Result = RunToEnd({c.Path, "--version"}, 30s);
        EXPECT_EQ(Result.Exit, 0) << c.Name << ": " << Result.Errors;
        EXPECT_EQ(Result.Output, c.Name + " " PROJECT_VERSION "\n") << c.Name;
        EXPECT_EQ(Result.Errors, "") << c.Name;
        const TRunResult Help = RunToEnd({c.Path, "--help"}, 30s);
        EXPECT_EQ(Help.Exit, 0) << c.Name << ": " << Help.Errors;
        EXPECT_NE(Help.Output.find("--version"), std::string::npos) << c.Name << " --help:\n" << Help.Output;
    }
}

TEST(Version, TheLibrarysMacrosAndRunTimeCallAreTheProjectsVersion)
{
    EXPECT_STREQ(DEVICEACCESS_VERSION, PROJECT_VERSION);
    EXPECT_EQ(DEVICEACCESS_VERSION_MAJOR, PROJECT_VERSION_MAJOR);
    EXPECT_EQ(DEVICEACCESS_VERSION_MINOR, PROJECT_VERSION_MINOR);
    EXPECT_EQ(DEVICEACCESS_VERSION_PATCH, PROJECT_VERSION_PATCH);
    const int Number = PROJECT_VERSION_MAJOR * 1000000 + PROJECT_VERSION_MINOR * 1000 + PROJECT_VERSION_PATCH;
    EXPECT_EQ(DEVICEACCESS_VERSION_NUMBER, Number);
    // From the library's own object, not from the header this test was compiled with.
    EXPECT_STREQ(DeviceAccessVersion(), PROJECT_VERSION);
    EXPECT_EQ(DeviceAccessVersionNumber(), Number);
}

} // namespace
