// Catches a number that vexasim takes out of its range (cut to 16 bits, wrapped, read as octal),
// a refusal that does not say what was wrong or that changes the simulator anyway, a taken port
// reported without saying which, and a stop by Ctrl-C that does not end cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>

#include "tests/support/SimProcess.h"

using deviceaccess::TByteArray;

namespace {

using namespace simtest;

struct TOutcome {
    int Status = -1;       // exit status, or -1 while it still runs (then it was stopped)
    std::string FirstLine; // stdout's first line
    std::string Errors;    // all of stderr
};

// Runs vexasim with Args until it prints its first line or exits.
TOutcome RunSim(std::vector<std::string> Args)
{
    Args.insert(Args.begin(), {VEXASIM_PATH, "--quiet"});
    TChildProcess Sim(Args, TChildOptions().Errors(TErrors::Capture));
    TOutcome Outcome;
    if (const auto Line = Sim.ReadLine(STARTUP_TIMEOUT)) {
        Outcome.FirstLine = *Line;
        Sim.Stop(SIGTERM);
    } else {
        Outcome.Errors = Sim.ReadErrors(STARTUP_TIMEOUT);
        Outcome.Status = Sim.WaitExit(STARTUP_TIMEOUT).value_or(-2);
    }
    return Outcome;
}

TEST(SimOptions, EveryNumberIsTakenAtItsBoundsAndRefusedBeyondThem)
{
    const std::string PortRange = "is not a number from 0 to 65535";
    const std::string UIDRange = "is not a Base58 UID from 2 to 7xwQ9g (1 to 4294967295)";
    // Refused: exit status 2 and a message naming option, value and range.
    const std::pair<std::vector<std::string>, std::string> Refused[] = {
        {{"--port", "65536", "--control-port", "0"}, "vexasim: --port: '65536' " + PortRange},
        {{"--port", "99999", "--control-port", "0"}, "vexasim: --port: '99999' " + PortRange},
        {{"--port", "0x10000", "--control-port", "0"}, "vexasim: --port: '0x10000' " + PortRange},
        {{"--port", "-1", "--control-port", "0"}, "vexasim: --port: '-1' " + PortRange},
        {{"--port", "18446744073709551616", "--control-port", "0"},
         "vexasim: --port: '18446744073709551616' " + PortRange},
        {{"--port", "42x", "--control-port", "0"}, "vexasim: --port: '42x' " + PortRange},
        {{"--port", "0", "--control-port", "65536"}, "vexasim: --control-port: '65536' " + PortRange},
        {{"--port", "0", "--control-port", "-1"}, "vexasim: --control-port: '-1' " + PortRange},
        {{"--port", "0", "--control-port", "0", "--uid", "1"}, "vexasim: --uid: '1' " + UIDRange},
        {{"--port", "0", "--control-port", "0", "--uid", "7xwQ9h"}, "vexasim: --uid: '7xwQ9h' " + UIDRange},
        {{"--port", "0", "--control-port", "0", "--uid", "2222222"}, "vexasim: --uid: '2222222' " + UIDRange},
    };
    for (const auto& [Args, Message] : Refused) {
        const TOutcome Outcome = RunSim(Args);
        EXPECT_EQ(Outcome.Status, 2) << Message;
        EXPECT_EQ(Outcome.Errors.substr(0, Outcome.Errors.find('\n')), Message);
        EXPECT_EQ(Outcome.FirstLine, "");
    }

    // Taken at the bounds. The top port may be in use by someone else: then the refusal names
    // the port as asked for, which shows it was not cut either.
    for (const std::string Top : {"65535", "0xffff"}) {
        for (const bool Control : {false, true}) {
            const TOutcome Outcome = RunSim({"--port", Control ? "0" : Top, "--control-port", Control ? Top : "0"});
            if (Outcome.Status == 1) {
                EXPECT_EQ(Outcome.Errors, "vexasim: cannot listen on 127.0.0.1:65535 (" +
                                              std::string(Control ? "control" : "client") +
                                              " port): Address already in use\n");
                continue;
            }
            EXPECT_EQ(Outcome.Status, -1) << Outcome.Errors;
            const std::string Expected = Control ? " control 65535" : "listening 127.0.0.1:65535 control ";
            EXPECT_NE(Outcome.FirstLine.find(Expected), std::string::npos) << Outcome.FirstLine;
        }
    }
    for (const std::string UID : {"2", "7xwQ9g", "1112"}) {
        const TOutcome Outcome = RunSim({"--port", "0", "--control-port", "0", "--uid", UID});
        EXPECT_EQ(Outcome.Status, -1) << UID << ": " << Outcome.Errors;
    }
}

TEST(SimOptions, ATakenPortIsNamedWithItsRole)
{
    const TLoopbackListener Taken;
    const std::string Port = std::to_string(Taken.Port());

    TOutcome Outcome = RunSim({"--port", Port, "--control-port", "0"});
    EXPECT_EQ(Outcome.Status, 1);
    EXPECT_EQ(Outcome.Errors,
              "vexasim: cannot listen on 127.0.0.1:" + Port + " (client port): Address already in use\n");
    Outcome = RunSim({"--port", "0", "--control-port", Port});
    EXPECT_EQ(Outcome.Status, 1);
    EXPECT_EQ(Outcome.Errors,
              "vexasim: cannot listen on 127.0.0.1:" + Port + " (control port): Address already in use\n");
}

TEST(SimStop, EachStopSignalEndsWithStatusZero)
{
    for (const int Signal : {SIGTERM, SIGINT, SIGHUP}) {
        TSimProcess Sim;
        TClient Client(Sim.Port);
        TControl Control(Sim.ControlPort);
        ASSERT_EQ(Control("state").rfind("ok ", 0), 0u);
        EXPECT_EQ(Sim.Stop(Signal), 0) << strsignal(Signal);
    }
}

// One control command per row: a number at its bounds is taken and reads back, one beyond them
// is refused with its range and leaves the state as it was.
class SimControlNumbers : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(Sim.Stop(), 0); }

    nlohmann::json State()
    {
        const std::string Answer = Control("state");
        EXPECT_EQ(Answer.rfind("ok ", 0), 0u) << Answer;
        return nlohmann::json::parse(Answer.substr(3));
    }

    TSimProcess Sim;
    TClient Client{Sim.Port};
    TControl Control{Sim.ControlPort};
};

struct TNumber {
    std::string Before, After; // the command's words around the number
    uint64_t Min, Max;
};

std::string Range(uint64_t Min, uint64_t Max)
{
    return " is not a number from " + std::to_string(Min) + " to " + std::to_string(Max);
}

TEST_F(SimControlNumbers, EveryNumberIsTakenAtItsBoundsAndRefusedBeyondThem)
{
    const TNumber Numbers[] = {
        {"pause ", "", 0, 3600000},    {"restart ", "", 0, 3600000},  {"delay ", "", 0, 3600000},
        {"error ", "", 0, 3},          {"flood ", "", 0, 1000000000}, {"input a ", " 0", 0, 255},
        {"input b 0xff ", "", 0, 255},
    };
    // Refused: nothing changes, the connected client stays and receives nothing.
    const nlohmann::json Start = State();
    ASSERT_EQ(Start["clients"], 1);
    for (const auto& N : Numbers) {
        const std::string Verb = N.Before.substr(0, N.Before.find(' '));
        std::vector<std::string> Beyond = {std::to_string(N.Max + 1), "-1", "+1", "1e3", "0x", "18446744073709551616"};
        if (N.Min > 0) {
            Beyond.push_back(std::to_string(N.Min - 1));
        }
        for (const auto& Value : Beyond) {
            EXPECT_EQ(Control(N.Before + Value + N.After), "fail " + Verb + ": '" + Value + "'" + Range(N.Min, N.Max));
            EXPECT_EQ(State(), Start) << N.Before + Value + N.After;
        }
    }
    const std::pair<std::string, std::string> Malformed[] = {
        {"delay 5 5", "fail delay: usage: delay MS"},
        {"pause", "fail pause: usage: pause MS"},
        {"input a 1", "fail input: usage: input a|b MASK LEVELS"},
        {"error 1 2", "fail error: usage: error 0-3|off"},
        {"inject 100", "fail inject: '100' is not whole bytes (two hex digits each)"},
        {"inject 0g", "fail inject: '0g' is not a byte from 00 to ff"},
        {"inject -1", "fail inject: '-1' is not a byte from 00 to ff"},
        {"inject 0x12", "fail inject: '0x' is not a byte from 00 to ff"},
        {"inject", "fail inject: usage: inject HEX..."},
    };
    for (const auto& [Command, Answer] : Malformed) {
        EXPECT_EQ(Control(Command), Answer);
        EXPECT_EQ(State(), Start) << Command;
    }
    EXPECT_FALSE(Client.Receive(milliseconds(100)));

    // Taken at both bounds, in decimal and hex, and read back where the state shows it.
    const std::tuple<std::string, std::string, nlohmann::json> Taken[] = {
        {"delay 3600000", "/faults/delay", 3600000},
        {"delay 0x36ee80", "/faults/delay", 3600000},
        {"delay 0", "/faults/delay", 0},
        {"delay 010", "/faults/delay", 10},
        {"error 3", "/faults/error", 3},
        {"error 0", "/faults/error", 0},
        {"input a 0xff 0", "/ports/a/level", 0},
        {"input a 0 0xff", "/ports/a/level", 0},
        {"input b 0xff 0xff", "/ports/b/level", 255},
        {"input b 255 0", "/ports/b/level", 0},
        {"pause 3600000", "/listening", false},
    };
    for (const auto& [Command, Pointer, Value] : Taken) {
        EXPECT_EQ(Control(Command), "ok");
        EXPECT_EQ(State()[nlohmann::json::json_pointer(Pointer)], Value) << Command;
    }
    EXPECT_EQ(Control("inject 00ff"), "ok injected 2 bytes to 1 clients");
    EXPECT_EQ(Client.ReceiveBytes(2), (TByteArray{0x00, 0xFF}));
    EXPECT_EQ(Control("restart 0"), "ok dropped 1");
    EXPECT_EQ(Control("restart 3600000"), "ok dropped 0");
    EXPECT_EQ(Control("flood 0"), "ok flooding 0 to 0 clients");
    EXPECT_EQ(Control("flood 1000000000"), "ok flooding 1000000000 to 0 clients");
    EXPECT_EQ(Control("pause 0"), "ok");
    const auto Deadline = Clock::now() + ANSWER_TIMEOUT;
    while (!State()["listening"].get<bool>() && Clock::now() < Deadline) {
        usleep(10000);
    }
    EXPECT_EQ(State()["listening"], true);
}

} // namespace
