// Catches a board setting that the configure lets through although it is no host, port or UID,
// an error that does not name its variable, and a setting that does not reach the program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <deviceaccess/connection/Base58.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonLog.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SimProcess.h"
#include "tests/support/XSession.h"

using deviceaccess::detail::Base58Decode;

namespace {

// A configure or build: long, so generous, but not without end.
constexpr auto COMMAND_LIMIT = std::chrono::minutes(25);

// Runs a program to its end: its exit status and its output, standard error within it.
TRunResult RunCommand(const std::vector<std::string>& Args)
{
    return RunToEnd(Args, COMMAND_LIMIT, TChildOptions().Errors(TErrors::IntoOutput));
}

// CMake breaks a long error message over indented lines.
std::string Unwrapped(std::string Text)
{
    for (size_t At; (At = Text.find("\n  ")) != std::string::npos;) {
        Text.replace(At, 3, " ");
    }
    return Text;
}

// A scratch tree in the build directory, removed with the object however the test ends.
struct TScratch : TScratchDirectory {
    explicit TScratch(const std::string& Name) : TScratchDirectory(Name, SCRATCH_DIRECTORY) {}
};

std::vector<std::string> Configure(const std::string& Build, const std::vector<std::string>& Settings)
{
    std::vector<std::string> Args = {CMAKE_PROGRAM,
                                     "-S",
                                     PROJECT_SOURCE,
                                     "-B",
                                     Build,
                                     "-DCMAKE_BUILD_TYPE=" BUILD_TYPE,
                                     "-DCMAKE_C_COMPILER=" C_COMPILER,
                                     "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
                                     "-DPLONDER_BUILD_TESTS=OFF",
                                     "-DPLONDER_BUILD_BENCH=OFF",
                                     "-DPLONDER_BUILD_SIM=OFF"};
    Args.insert(Args.end(), Settings.begin(), Settings.end());
    return Args;
}

TEST(BuildSettings, ABadValueFailsTheConfigureNamingTheVariable)
{
    struct Case {
        std::string Variable, Value, Reason;
    };
    const Case Cases[] = {
        {"PLONDER_HOST", "", "must be 1 to 253 characters long"},
        {"PLONDER_HOST", "bad host!", "is no host name"},
        {"PLONDER_HOST", "-lead.example", "is no host name"},
        {"PLONDER_HOST", "a..b", "is no host name"},
        {"PLONDER_HOST", "256.1.1.1", "is no IPv4 address"},
        {"PLONDER_PORT", "0", "must be a TCP port number from 1 to 65535"},
        {"PLONDER_PORT", "65536", "must be a TCP port number from 1 to 65535"},
        {"PLONDER_PORT", "42x", "must be a TCP port number from 1 to 65535"},
        {"PLONDER_UID", "", "must not be empty"},
        {"PLONDER_UID", "b6E0", "holds '0', which is no Base58 digit"},
        {"PLONDER_UID", "1111", "names UID 0"},
        {"PLONDER_UID", "8dN288E", "names UID 0"}, // 2^38: no bit of it survives the folding
        {"PLONDER_UID", "JPwcyDCgEuq", "does not fit 64 bits"},
    };
    // One build tree for all: the compiler checks run once.
    const TScratch Scratch("bad-settings");
    const std::string& Build = Scratch.Path;
    const std::vector<std::string> Defaults = {"-DPLONDER_HOST=localhost", "-DPLONDER_PORT=4223", "-DPLONDER_UID=b6E"};
    for (const Case& c : Cases) {
        std::vector<std::string> Settings = Defaults;
        Settings.push_back("-D" + c.Variable + "=" + c.Value);
        const TRunResult Result = RunCommand(Configure(Build, Settings));
        EXPECT_NE(Result.Exit, 0) << c.Variable << "=" << c.Value;
        const std::string Expected = c.Variable + ": '" + c.Value + "' ";
        const std::string Output = Unwrapped(Result.Output);
        EXPECT_NE(Output.find(Expected), std::string::npos) << Expected << " in\n" << Result.Output;
        EXPECT_NE(Output.find(c.Reason), std::string::npos) << c.Reason << " in\n" << Result.Output;
    }

    // The same tree configures with good values: the failures came from the values alone.
    const TRunResult Result = RunCommand(Configure(Build, Defaults));
    EXPECT_EQ(Result.Exit, 0) << Result.Output;
}

class BuildForAnotherBoard : public XSessionTest {};

// A whole build of the window program for board 6qz behind a daemon on another host address and
// port: all three settings at once. The daemon listens on 127.0.0.2 alone, where the default
// host, localhost, would not find it.
TEST_F(BuildForAnotherBoard, StartUpRequestsCarryTheConfiguredUID)
{
    const TScratch Scratch("board-6qz");
    const std::string LogPath = Scratch.Path + "/vexasim.jsonl";
    simtest::TSimProcess Daemon({"--quiet", "--host", "127.0.0.2", "--uid", "6qz", "--log", LogPath});
    const std::string Build = Scratch.Path + "/build";
    const std::vector<std::string> Settings = {"-DPLONDER_UID=6qz", "-DPLONDER_HOST=127.0.0.2",
                                               "-DPLONDER_PORT=" + std::to_string(Daemon.Port)};
    TRunResult Result = RunCommand(Configure(Build, Settings));
    ASSERT_EQ(Result.Exit, 0) << Result.Output;
    const unsigned Jobs = std::max(1u, std::thread::hardware_concurrency());
    Result = RunCommand({CMAKE_PROGRAM, "--build", Build, "--target", "Plonder", "-j", std::to_string(Jobs)});
    ASSERT_EQ(Result.Exit, 0) << Result.Output.substr(Result.Output.size() > 4000 ? Result.Output.size() - 4000 : 0);

    auto Program = Start({Build + "/app/Plonder"});
    WaitForWindow("Plonder schalten");
    // The six-line set-up, all the window sends at start, each request without a response.
    const std::vector<TLoggedRequest> Requests = WaitForRequests(LogPath, 6);
    ASSERT_EQ(Requests.size(), 6u);
    // "6qz" is 18245, on the wire 45 47 00 00.
    ASSERT_EQ(Base58Decode("6qz"), 0x4745u);
    const char* Payloads[] = {"61016f00", "61026f00", "61046f00", "61086f00", "62016f00", "62026f00"};
    for (size_t i = 0; i < Requests.size(); ++i) {
        EXPECT_EQ(Requests[i].UID, 0x4745u) << i;
        EXPECT_EQ(Requests[i].FunctionID, 3) << i;
        EXPECT_EQ(Requests[i].Payload, Payloads[i]) << i;
        EXPECT_FALSE(Requests[i].ResponseExpected) << i;
    }
    // The board 6qz took them: the six lines are outputs now.
    const std::string State = simtest::TControl(Daemon.ControlPort)("state");
    ASSERT_EQ(State.rfind("ok ", 0), 0u) << State;
    const auto Ports = nlohmann::json::parse(State.substr(3))["ports"];
    EXPECT_EQ(Ports["a"]["direction"].get<int>() & 0x0F, 0);
    EXPECT_EQ(Ports["b"]["direction"].get<int>() & 0x03, 0);
}

} // namespace
