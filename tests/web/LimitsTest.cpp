// Catches the library's limits left at its defaults: no time-out for a client that trickles its
// headers (or sends nothing), headers without bound, no limit of connections per address.
#include "tests/web/WebFixture.h"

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
    EXPECT_EQ(Send({"GET", "/api/v1/state", {}, ""}).Status, 200);
}

} // namespace
} // namespace webtest
