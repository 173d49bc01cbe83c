// Catches a control channel that follows --host onto the network, an option that is ignored,
// and a daemon that opens a port beyond loopback without saying so.
#include <gtest/gtest.h>

#include <fstream>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "tests/support/SimProcess.h"

namespace {

using namespace simtest;

// The addresses something listens on at this TCP port, from the socket table.
std::vector<std::string> ListeningAddresses(uint16_t Port)
{
    const std::string Command = "ss -ltnH 'sport = :" + std::to_string(Port) + "'";
    std::unique_ptr<FILE, decltype(&pclose)> Pipe(popen(Command.c_str(), "r"), pclose);
    EXPECT_TRUE(Pipe) << Command;
    std::vector<std::string> Addresses;
    char Line[512];
    while (Pipe && std::fgets(Line, sizeof Line, Pipe.get())) {
        std::istringstream Fields(Line);
        std::string State, ReceiveQueue, SendQueue, Local;
        if (Fields >> State >> ReceiveQueue >> SendQueue >> Local) {
            Addresses.push_back(Local.substr(0, Local.rfind(':')));
        }
    }
    return Addresses;
}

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
    char Path[] = "/tmp/vexasim-stderr-XXXXXX";
    const int Fd = mkstemp(Path);
    ASSERT_GE(Fd, 0);
    close(Fd);
    for (const auto& Case : Cases) {
        std::string Name;
        for (const auto& O : Case.Options) {
            Name += O + " ";
        }
        SCOPED_TRACE(Name);
        std::vector<std::string> Options = Case.Options;
        Options.push_back("--quiet");
        TSimProcess Sim(Options, Path);
        EXPECT_EQ(ListeningAddresses(Sim.Port), std::vector<std::string>{Case.DaemonAddress});
        EXPECT_EQ(ListeningAddresses(Sim.ControlPort), std::vector<std::string>{Case.ControlAddress});
        // Reached over loopback in every case.
        TControl Control(Sim.ControlPort);
        EXPECT_EQ(Control("help").rfind("ok ", 0), 0u);
        EXPECT_EQ(Sim.Stop(), 0);

        const std::string Errors = ReadFile(Path);
        EXPECT_EQ(Errors.find("warning: the daemon port listens on 0.0.0.0:" + std::to_string(Sim.Port) +
                              ", not on loopback: anyone who can reach it can switch the sockets") != std::string::npos,
                  Case.DaemonWarning)
            << Errors;
        EXPECT_EQ(Errors.find("warning: the control channel listens on 0.0.0.0:" + std::to_string(Sim.ControlPort) +
                              ", not on loopback") != std::string::npos,
                  Case.ControlWarning)
            << Errors;
    }
    unlink(Path);
}

TEST(ListenAddress, AControlHostThatIsNoAddressIsRefused)
{
    char Path[] = "/tmp/vexasim-stderr-XXXXXX";
    const int Fd = mkstemp(Path);
    ASSERT_GE(Fd, 0);
    close(Fd);
    EXPECT_THROW(TSimProcess({"--control-host", "nowhere"}, Path), std::runtime_error);
    EXPECT_NE(ReadFile(Path).find("vexasim: "), std::string::npos);
    unlink(Path);
}

} // namespace
