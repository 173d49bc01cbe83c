// Catches a daemon that burns a core when it runs out of descriptors, or takes any number of
// connections on either port instead of refusing those beyond its stated figures.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "sim/ControlChannel.h"
#include "sim/Daemon.h"
#include "tests/support/Deadline.h"
#include "tests/support/ProcessFigures.h"
#include "tests/support/SimProcess.h"

namespace {

using namespace simtest;

nlohmann::json StateOrEmpty(TControl& Control)
{
    const std::string Answer = Control("state");
    return Answer.starts_with("ok ") ? nlohmann::json::parse(Answer.substr(3)) : nlohmann::json{};
}

// Not in the AddressSanitizer build: its undefined-behaviour checker opens a pipe to check an
// object's type the first time it meets it, and with no descriptor left it takes that object for a
// bad one and ends the daemon. The normal and ThreadSanitizer builds run it.
#if !defined(__SANITIZE_ADDRESS__)
TEST(Limits, OutOfDescriptorsNeitherPortSpins)
{
    TSimProcess Sim;
    // Room for a few clients beside what the daemon holds already: the limit leaves twelve free
    // numbers below it, whatever numbers the daemon's descriptors have.
    const auto Held = OpenDescriptors(Sim.Id());
    int Limit = 0;
    for (int Free = 0; Free < 12; ++Limit) {
        Free += std::binary_search(Held.begin(), Held.end(), Limit) ? 0 : 1;
    }
    const rlimit Files{static_cast<rlim_t>(Limit), static_cast<rlim_t>(Limit)};
    ASSERT_EQ(prlimit(Sim.Id(), RLIMIT_NOFILE, &Files, nullptr), 0);
    // Full when every number below the limit is taken.
    const auto BelowLimit = [&] {
        const auto Open = OpenDescriptors(Sim.Id());
        return static_cast<int>(std::lower_bound(Open.begin(), Open.end(), Limit) - Open.begin());
    };

    std::vector<std::unique_ptr<TClient>> Clients;
    for (int i = 0; i < 20; ++i) {
        Clients.push_back(std::make_unique<TClient>(Sim.Port));
    }
    WaitUntil([&] { return BelowLimit() >= Limit; }, milliseconds(10000));
    ASSERT_EQ(BelowLimit(), Limit) << "the daemon did not fill its descriptor table";
    // Both wait in the backlog until a descriptor frees.
    TClient OneMore(Sim.Port);
    TControl Control(Sim.ControlPort);

    const double Before = CpuSeconds(Sim.Id());
    std::this_thread::sleep_for(milliseconds(2000));
    const double Used = CpuSeconds(Sim.Id()) - Before;
    std::printf("out of descriptors: %.2f s of CPU in 2 s\n", Used);
    EXPECT_LT(Used, 0.2);

    // Once clients leave, what waited is served.
    Clients.clear();
    EXPECT_TRUE(OneMore.Send(Request(2, {'a'})));
    EXPECT_TRUE(OneMore.Receive());
    EXPECT_EQ(StateOrEmpty(Control).value("clients", -1), 1);
    EXPECT_EQ(Sim.Stop(), 0);
}
#endif

TEST(Limits, ConnectionsBeyondEachPortsCapAreRefusedAndCounted)
{
    TSimProcess Sim;
    TControl Control(Sim.ControlPort);
    std::vector<std::unique_ptr<TClient>> Clients;
    for (size_t i = 0; i < TDaemon::MAX_CLIENTS; ++i) {
        Clients.push_back(std::make_unique<TClient>(Sim.Port));
    }
    WaitUntil([&] { return StateOrEmpty(Control).value("clients", size_t{0}) == TDaemon::MAX_CLIENTS; },
              milliseconds(10000));
    TClient Refused(Sim.Port);
    EXPECT_EQ(Refused.WaitForClose(ANSWER_TIMEOUT), "eof");
    EXPECT_TRUE(Clients.back()->Send(Request(2, {'a'})));
    EXPECT_TRUE(Clients.back()->Receive());

    // Watchers are control connections too.
    std::vector<std::unique_ptr<TControl>> Controls;
    for (size_t i = 1; i < TControlChannel::MAX_CONNECTIONS; ++i) {
        Controls.push_back(std::make_unique<TControl>(Sim.ControlPort));
        ASSERT_TRUE((*Controls.back())(i % 2 ? "watch" : "help").starts_with("ok ")) << i;
    }
    TControl Extra(Sim.ControlPort);
    EXPECT_EQ(Extra.NextLine(ANSWER_TIMEOUT), "fail too many control connections");
    EXPECT_EQ(Extra.NextLine(ANSWER_TIMEOUT), "(closed)");

    const auto Counted = StateOrEmpty(Control);
    EXPECT_EQ(Counted["clients"], TDaemon::MAX_CLIENTS);
    EXPECT_EQ(Counted["refused"], (nlohmann::json{{"clients", 1}, {"control", 1}}));
    // A place that frees is taken again, once the daemon has seen it free: the last control
    // connection is a watcher.
    const size_t Watchers = Counted["watchers"];
    Clients.pop_back();
    Controls.pop_back();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto Now = StateOrEmpty(Control);
            return Now["clients"] == TDaemon::MAX_CLIENTS - 1 && Now["watchers"] == Watchers - 1;
        },
        milliseconds(10000)))
        << StateOrEmpty(Control).dump();
    TClient Again(Sim.Port);
    EXPECT_TRUE(Again.Send(Request(2, {'a'})));
    EXPECT_TRUE(Again.Receive());
    EXPECT_TRUE(TControl(Sim.ControlPort)("help").starts_with("ok "));
    EXPECT_EQ(Sim.Stop(), 0);
}

} // namespace
