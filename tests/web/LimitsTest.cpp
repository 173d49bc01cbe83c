// Catches the library's limits left at its defaults: no time-out for a client that trickles its
// headers (or sends nothing), headers without bound, no limit of connections per address; and a
// request that trickles in fast enough for the library's time-out yet holds its connection.
#include "tests/web/WebFixture.h"

#include <array>

namespace webtest {
namespace {

TEST_F(WebTest, HugeHeadersSilentClientsAndOneAddressesManyConnectionsAreCut)
{
    StartWebReachable({"--max-connections-per-address", "3"});
    // Headers beyond the connection's memory.
    const THttpResponse Huge = Send({"GET", "/api/v1/state", {"X-Filler: " + std::string(20000, 'x')}, ""});
    EXPECT_TRUE(Huge.Status == 431 || Huge.Status == 413) << Huge.Status;

    // Three idle connections from one address; a fourth from it is refused, another address served.
    std::vector<std::unique_ptr<THttpConnection>> Idle;
    for (int i = 0; i < 3; ++i) {
        Idle.push_back(std::make_unique<THttpConnection>(Port));
        ASSERT_TRUE(Idle.back()->Send("GET / HTTP/1.1\r\n"));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_THROW(Send({"GET", "/api/v1/state", {}, ""}), std::runtime_error) << "a fourth connection was served";
    EXPECT_EQ(Send({"GET", "/api/v1/state", {}, ""}, "127.0.0.2").Status, 200);

    // A client that stops in the middle of its headers is dropped after the time-out (10 s).
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Idle[0]->ClosedWithin(LONG_WAIT)) << "a silent client kept its connection";
    EXPECT_GE(std::chrono::steady_clock::now() - Start, 5s);
    Idle.clear();
    // The service sees those closes a moment later: until then they may still hold the address's
    // slots, and a request may be refused.
    const auto Freed = std::chrono::steady_clock::now() + 5s;
    int Status = 0;
    while (Status != 200 && std::chrono::steady_clock::now() < Freed) {
        try {
            Status = Send({"GET", "/api/v1/state", {}, ""}).Status;
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_EQ(Status, 200) << "the address was not served again once its connections closed";
}

// An IPv6 host has its whole /64 to take fresh addresses from: its connections count together,
// and another /64's do not.
TEST_F(WebTest, AnIPv6ClientsConnectionsCountByItsSlash64)
{
    const std::vector<std::string> Host = {"fd00:1:2:3::a", "fd00:1:2:3::b", "fd00:1:2:3::c", "fd00:1:2:3::d"};
    const std::string Other = "fd00:1:2:4::a";
    std::vector<std::string> Addresses = Host;
    Addresses.push_back(Other);
    for (const auto& Address : Addresses) {
        const TRunResult Added = RunToEnd({"ip", "-6", "address", "add", Address + "/128", "dev", "lo", "nodad"},
                                          LONG_WAIT, TChildOptions().SearchPath());
        PLONDER_NEEDS("ip (iproute2) adding IPv6 addresses to the private network's loopback",
                      Added.Exit == 0 ? std::string() : Added.Errors);
    }
    StartWeb({"--listen", "::", "--password-file", WritePasswordFile("secret"), "--max-connections-per-address", "3"});
    std::vector<std::unique_ptr<THttpConnection>> Idle;
    for (size_t i = 0; i < 3; ++i) {
        Idle.push_back(std::make_unique<THttpConnection>(Port, Host[i]));
        ASSERT_TRUE(Idle.back()->Send("GET / HTTP/1.1\r\n"));
    }
    std::this_thread::sleep_for(200ms);
    THttpConnection Fourth(Port, Host[3]);
    EXPECT_TRUE(Fourth.ClosedWithin(2s)) << "a fourth connection from the /64 was kept";
    THttpConnection Elsewhere(Port, Other);
    ASSERT_TRUE(Elsewhere.Send("GET / HTTP/1.1\r\n"));
    EXPECT_FALSE(Elsewhere.ClosedWithin(500ms)) << "another /64 was refused";
    // Once one of the host's connections is gone, it is served again.
    Idle.pop_back();
    const auto Freed = std::chrono::steady_clock::now() + 5s;
    bool Kept = false;
    while (!Kept && std::chrono::steady_clock::now() < Freed) {
        THttpConnection Again(Port, Host[3]);
        Kept = Again.Send("GET / HTTP/1.1\r\n") && !Again.ClosedWithin(300ms);
    }
    EXPECT_TRUE(Kept) << "the /64 was not served again once one of its connections closed";
}

// The service's deadline for a request to come in whole: 15 s from the connection's start, or from
// the end of the connection's previous request.
constexpr auto REQUEST_DEADLINE = 15s;
// How late a slow machine may see the cut: the client looks every 2 s, the loop may be late.
constexpr auto CUT_TOLERANCE = 10s;

// Three clients of one address trickle their request's head, a byte every 2 s (never silent for
// the 10 s time-out), and so hold every connection the address may have: each is cut at the
// deadline, and the address is served again. Meanwhile another address is served, a keep-alive
// connection asking every 4 s is never cut, and one that trickles after two requests is cut a
// deadline after its last answer, not after its start.
TEST_F(WebTest, RequestsTrickledPastTheDeadlineAreCutAndKeepAliveRequestsAreNot)
{
    StartWebReachable({"--max-connections-per-address", "3"});
    const std::string Head = "GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port) + "\r\n";
    const auto Started = std::chrono::steady_clock::now();
    std::array<std::unique_ptr<THttpConnection>, 3> Trickling;
    for (auto& Connection : Trickling) {
        Connection = std::make_unique<THttpConnection>(Port);
        ASSERT_TRUE(Connection->Send(Head + "X-Slow: "));
    }
    THttpConnection KeptAlive(Port, "127.0.0.3");
    THttpConnection TricklingLater(Port, "127.0.0.4");
    std::optional<std::chrono::steady_clock::time_point> LastAnswered;

    std::this_thread::sleep_for(200ms);
    EXPECT_THROW(Send({"GET", "/api/v1/state", {}, ""}), std::runtime_error) << "the trickling clients hold no slot";

    std::array<std::optional<std::chrono::steady_clock::duration>, 3> CutAfter;
    std::optional<std::chrono::steady_clock::duration> LaterCutAfter;
    bool KeptAliveServed = true;
    for (int Tick = 0; std::chrono::steady_clock::now() - Started < REQUEST_DEADLINE + 8s + CUT_TOLERANCE; ++Tick) {
        const auto Now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < Trickling.size(); ++i) {
            if (!CutAfter[i] && (Trickling[i]->ClosedWithin(10ms) || !Trickling[i]->Send("x"))) {
                CutAfter[i] = Now - Started;
            }
        }
        if (Tick % 2 == 0 && KeptAliveServed) {
            const auto Answer = KeptAlive.Send(Head + "\r\n") ? KeptAlive.Read(LONG_WAIT) : std::nullopt;
            KeptAliveServed = Answer && Answer->Status == 200;
        }
        if (Tick <= 4 && Tick % 2 == 0) {
            const auto Answer = TricklingLater.Send(Head + "\r\n") ? TricklingLater.Read(LONG_WAIT) : std::nullopt;
            ASSERT_TRUE(Answer && Answer->Status == 200) << "tick " << Tick;
            LastAnswered = std::chrono::steady_clock::now();
            if (Tick == 4) {
                ASSERT_TRUE(TricklingLater.Send(Head + "X-Slow: "));
            }
        } else if (Tick > 4 && !LaterCutAfter) {
            if (TricklingLater.ClosedWithin(10ms) || !TricklingLater.Send("x")) {
                LaterCutAfter = Now - *LastAnswered;
            }
        }
        if (Tick == 3) {
            EXPECT_EQ(Send({"GET", "/api/v1/state", {}, ""}, "127.0.0.2").Status, 200);
        }
        std::this_thread::sleep_for(2s);
    }
    const auto Seconds = [](std::optional<std::chrono::steady_clock::duration> Took) {
        return Took ? std::to_string(std::chrono::duration<double>(*Took).count()) + " s" : std::string("never");
    };
    for (size_t i = 0; i < Trickling.size(); ++i) {
        std::printf("trickling client %zu cut after %s\n", i, Seconds(CutAfter[i]).c_str());
        ASSERT_TRUE(CutAfter[i]) << "a client trickling its headers kept its connection for "
                                 << Seconds(std::chrono::steady_clock::now() - Started);
        EXPECT_GE(*CutAfter[i], REQUEST_DEADLINE);
        EXPECT_LE(*CutAfter[i], REQUEST_DEADLINE + CUT_TOLERANCE);
    }
    std::printf("the client trickling after two requests cut %s after its last answer\n", Seconds(LaterCutAfter).c_str());
    ASSERT_TRUE(LaterCutAfter) << "a keep-alive client trickling its second request kept its connection";
    // The service's clock for it starts a little before the client has read the answer.
    EXPECT_GE(*LaterCutAfter, REQUEST_DEADLINE - 1s) << "cut by its connection's age, not its request's";
    EXPECT_LE(*LaterCutAfter, REQUEST_DEADLINE + CUT_TOLERANCE);
    EXPECT_TRUE(KeptAliveServed) << "a keep-alive connection asking every 4 s was cut";
    EXPECT_EQ(Send({"GET", "/api/v1/state", {}, ""}).Status, 200) << "the address was not served again";
}

} // namespace
} // namespace webtest
