// Catches a control channel that follows --host onto the network, an option that is ignored,
// and a daemon that opens a port beyond loopback without saying so.
#include <gtest/gtest.h>

#include <fstream>

#include <chrono>
#include <sstream>

#include "tests/support/ScratchDirectory.h"
#include "tests/support/SimProcess.h"

namespace {

using namespace simtest;

// The addresses something listens on at this TCP port, from the socket table.
std::vector<std::string> ListeningAddresses(uint16_t Port)
{
    // Asks `ss` for listening TCP sockets, numerically and without a header, so each output line
    // is one socket and its address compares directly with a literal such as 127.0.0.1.
    const TRunResult Result =
        RunToEnd({"ss", "-ltnH", "sport = :" + std::to_string(Port)}, std::chrono::seconds(20),
                 TChildOptions().SearchPath().Errors(TErrors::Capture));
    EXPECT_EQ(Result.Exit, 0) << Result.Errors;
    std::vector<std::string> Addresses;
    std::istringstream Lines(Result.Output);
    for (std::string Line; std::getline(Lines, Line);) {
        std::istringstream Fields(Line);
        std::string State, ReceiveQueue, SendQueue, Local;
        if (Fields >> State >> ReceiveQueue >> SendQueue >> Local) {
            Addresses.push_back(Local.substr(0, Local.rfind(':')));
        }
    }
    return Addresses;
}

// Gives an empty string when the file cannot be opened, so a search in the result simply finds
// nothing.
std::string ReadFile(const std::string& Path)
{
    std::ifstream In(Path);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

struct TCase {
    std::vector<std::string> Options;
    std::string DaemonAddress;
    std::string ControlAddress;
    bool DaemonWarning;
    bool ControlWarning;
};

TEST(ListenAddress, ControlChannelStaysOnLoopbackUnlessAskedAndEveryOpenPortIsWarnedAbout)
{
    const TCase Cases[] = {
        {{"--host", "0.0.0.0"}, "0.0.0.0", "127.0.0.1", true, false},
        {{"--host", "0.0.0.0", "--control-host", "0.0.0.0"}, "0.0.0.0", "0.0.0.0", true, true},
        {{"--control-host", "0.0.0.0"}, "127.0.0.1", "0.0.0.0", false, true},
        {{}, "127.0.0.1", "127.0.0.1", false, false},
    };
    const TScratchDirectory Scratch("listen-address");
    const std::string Path = Scratch.Path + "/vexasim-stderr";
    for (const auto& Case : Cases) {
        std::string Name;
        for (const auto& O : Case.Options) {
            Name += O + " ";
        }
        SCOPED_TRACE(Name);
        std::vector<std::string> Options = Case.Options;
        // Passing options replaces the constructor's default list, which holds --quiet, so it is
        // added again here.
        Options.push_back("--quiet");
        TSimProcess Sim(Options, Path);
        // Compares the whole list, so a second listener on the same port fails the test as well as
        // a wrong address.
        EXPECT_EQ(ListeningAddresses(Sim.Port), std::vector<std::string>{Case.DaemonAddress});
        EXPECT_EQ(ListeningAddresses(Sim.ControlPort), std::vector<std::string>{Case.ControlAddress});
        // Reached over loopback in every case.
        TControl Control(Sim.ControlPort);
        EXPECT_EQ(Control("help").rfind("ok ", 0), 0u);
        EXPECT_EQ(Sim.Stop(), 0);

        // Read only after Stop has waited for the exit, so the text is complete. Each start
        // truncates the file, which keeps one case's warnings out of the next.
        const std::string Errors = ReadFile(Path);
        // Comparing the search result with the flag also catches a warning that appears when none
        // is due.
        EXPECT_EQ(Errors.find("warning: the daemon port listens on 0.0.0.0:" + std::to_string(Sim.Port) +
                              ", not on loopback: anyone who can reach it can switch the sockets") != std::string::npos,
                  Case.DaemonWarning)
            << Errors;
        EXPECT_EQ(Errors.find("warning: the control channel listens on 0.0.0.0:" + std::to_string(Sim.ControlPort) +
                              ", not on loopback") != std::string::npos,
                  Case.ControlWarning)
            << Errors;
    }
}

TEST(ListenAddress, AControlHostThatIsNoAddressIsRefused)
{
    const TScratchDirectory Scratch("listen-address");
    const std::string Path = Scratch.Path + "/vexasim-stderr";
    // The constructor throws when no line with the ports arrives, and has already waited for the
    // process by then, so its error text can be read next.
    EXPECT_THROW(TSimProcess({"--control-host", "nowhere"}, Path), std::runtime_error);
    EXPECT_NE(ReadFile(Path).find("vexasim: "), std::string::npos);
}

} // namespace
