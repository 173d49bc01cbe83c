// The test fixture itself: a test program that dies in the middle of a window test, killed from
// outside with SIGKILL or aborting as a sanitizer does, leaves none of its processes behind: not
// the X server, the window manager, the program or the daemon it started, nor the grandchildren of
// a shell it ran. Catches a fixture that stops its children only from destructors.
#include "tests/support/Needs.h"
#include "tests/support/PlonderSession.h"
#include "tests/support/TestNamespace.h"

#include <gmock/gmock.h>

#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

// A process as /proc shows it: its name, its parent, and its start (which tells a reused pid).
struct TProcess {
    std::string Name;
    char State = 0;
    pid_t Parent = 0;
    unsigned long long Start = 0;
};

std::optional<TProcess> ReadProcess(pid_t Pid)
{
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Text;
    if (!std::getline(Stat, Text)) {
        return std::nullopt;
    }
    const auto Open = Text.find('(');
    const auto Close = Text.rfind(')');
    if (Open == std::string::npos || Close == std::string::npos) {
        return std::nullopt;
    }
    TProcess Process;
    Process.Name = Text.substr(Open + 1, Close - Open - 1);
    std::istringstream Fields(Text.substr(Close + 2));
    std::string Field;
    // Fields 3 onwards: state, ppid, ..., the start time is field 22.
    for (int Number = 3; Fields >> Field; ++Number) {
        if (Number == 3) {
            Process.State = Field[0];
        } else if (Number == 4) {
            Process.Parent = std::stoi(Field);
        } else if (Number == 22) {
            Process.Start = std::stoull(Field);
            break;
        }
    }
    return Process;
}

// Every process below Root, by pid.
std::map<pid_t, TProcess> Descendants(pid_t Root)
{
    std::map<pid_t, TProcess> All;
    if (DIR* Proc = opendir("/proc")) {
        while (const dirent* Entry = readdir(Proc)) {
            const pid_t Pid = std::atoi(Entry->d_name);
            if (Pid > 0) {
                if (auto Process = ReadProcess(Pid)) {
                    All[Pid] = *Process;
                }
            }
        }
        closedir(Proc);
    }
    std::map<pid_t, TProcess> Below;
    std::set<pid_t> Frontier{Root};
    while (!Frontier.empty()) {
        std::set<pid_t> Next;
        for (const auto& [Pid, Process] : All) {
            if (Frontier.contains(Process.Parent) && !Below.contains(Pid)) {
                Below[Pid] = Process;
                Next.insert(Pid);
            }
        }
        Frontier = std::move(Next);
    }
    return Below;
}

std::set<std::string> Names(const std::map<pid_t, TProcess>& Processes)
{
    std::set<std::string> Result;
    for (const auto& [Pid, Process] : Processes) {
        Result.insert(Process.Name);
    }
    return Result;
}

// Which of Processes still run (the same process: same pid and start; a zombie has ended).
std::map<pid_t, TProcess> StillRunning(const std::map<pid_t, TProcess>& Processes)
{
    std::map<pid_t, TProcess> Left;
    for (const auto& [Pid, Process] : Processes) {
        if (const auto Now = ReadProcess(Pid); Now && Now->Start == Process.Start && Now->State != 'Z') {
            Left[Pid] = *Now;
        }
    }
    return Left;
}

// The window test that the test below kills, in a test program of its own: registered only there,
// where DYING_WINDOW_TEST is set to "sigkill" (it waits to be killed) or "abort".
class DyingWindowTest : public PlonderSessionTest {
public:
    explicit DyingWindowTest(std::string How) : How(std::move(How)) {}

    bool WantsWindowManager() const override { return true; }

    void TestBody() override
    {
        StartDaemon();
        StartPlonder();
        ClickButton("A On");
        auto Shell = std::make_unique<TChildProcess>(
            std::vector<std::string>{"sh", "-c", "timeout 600 sleep 600; :"}, TChildOptions().SearchPath());
        std::printf("running\n");
        std::fflush(stdout);
        if (How == "abort") {
            // As a sanitizer's report ends a test (abort_on_error=1): no destructor runs.
            std::this_thread::sleep_for(2s);
            std::abort();
        }
        std::this_thread::sleep_for(600s);
    }

private:
    std::string How;
};

const bool DyingTestRegistered = [] {
    const char* How = std::getenv("DYING_WINDOW_TEST");
    if (How != nullptr) {
        ::testing::RegisterTest("DyingWindowTest", "DiesWhileEverythingRuns", nullptr, nullptr, __FILE__, __LINE__,
                                [How]() -> PlonderSessionTest* { return new DyingWindowTest(How); });
    }
    return How != nullptr;
}();

struct TDeath {
    const char* Name;
    bool Aborts; // else killed from outside with SIGKILL
};

void PrintTo(const TDeath& Death, std::ostream* Out)
{
    *Out << Death.Name;
}

class TestNamespaceTest : public ::testing::TestWithParam<TDeath> {};

TEST_P(TestNamespaceTest, AKilledTestProgramLeavesNoProcessBehind)
{
    PLONDER_NEEDS("a PID namespace for each test program (root, or user namespaces)", TestNamespaceWhyNot());
    TChildProcess Dying(
        {"/proc/self/exe", "--gtest_filter=DyingWindowTest.DiesWhileEverythingRuns"},
        TChildOptions().Set(std::string("DYING_WINDOW_TEST=") + (GetParam().Aborts ? "abort" : "sigkill"))
            .Errors(TErrors::Discard));
    bool Running = false;
    while (const auto Line = Dying.ReadLine(60s)) {
        if (*Line == "running") {
            Running = true;
            break;
        }
    }
    ASSERT_TRUE(Running) << "the window test did not start";
    // The shell's grandchild may take a moment to appear.
    std::map<pid_t, TProcess> Started;
    for (int Try = 0; Try < 100 && !Names(Started).contains("sleep"); ++Try) {
        std::this_thread::sleep_for(50ms);
        Started = Descendants(getpid());
    }
    ASSERT_THAT(Names(Started), ::testing::IsSupersetOf({"Xvfb", "openbox", "Plonder", "vexasim", "sh", "timeout",
                                                         "sleep"}));
    if (GetParam().Aborts) {
        EXPECT_EQ(Dying.WaitExit(60s), 128 + SIGABRT);
    } else {
        EXPECT_EQ(Dying.Stop(SIGKILL), 128 + SIGKILL);
    }
    std::map<pid_t, TProcess> Left = StillRunning(Started);
    for (int Try = 0; Try < 100 && !Left.empty(); ++Try) {
        std::this_thread::sleep_for(50ms);
        Left = StillRunning(Started);
    }
    EXPECT_THAT(Names(Left), ::testing::IsEmpty());
    // This test's own namespace would kill them at its end; do it now for the next test.
    for (const auto& [Pid, Process] : Left) {
        kill(Pid, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Deaths, TestNamespaceTest,
                         ::testing::Values(TDeath{"KilledWithSigkill", false}, TDeath{"Aborting", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A clone in /tmp: each test program there has a /tmp of its own, yet still sees its tree in it,
// or none of its tests could start a program of the build or write a file into it. This program's
// /tmp is already its namespace's own, so the tree made here is gone with the test.
TEST(TestNamespaceTree, ATestProgramWhoseTreeIsInTmpStillSeesIt)
{
    PLONDER_NEEDS("a PID namespace for each test program (root, or user namespaces)", TestNamespaceWhyNot());
    const std::string Tree = "/tmp/plonder-clone";
    ASSERT_TRUE(std::filesystem::create_directories(Tree + "/build"));
    std::filesystem::copy_file("/proc/self/exe", Tree + "/build/namespace_tests");
    const std::string Report = Tree + "/build/report.xml";
    // Runs no test; GoogleTest writes its report at the end, into the tree.
    const TRunResult Result = RunToEnd(
        {Tree + "/build/namespace_tests", "--gtest_filter=NoSuchTest", "--gtest_output=xml:" + Report}, 60s);
    EXPECT_EQ(Result.Exit, 0) << Result.Errors;
    EXPECT_TRUE(std::filesystem::exists(Report)) << "the copy in " << Tree << " could not write into its own tree";
    std::filesystem::remove_all(Tree);
}

} // namespace
