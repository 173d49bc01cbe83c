// Catches a limit on wrong passwords that grows without bound or not at all, that a further try
// while waiting extends, that one IPv6 host escapes by changing its address within its /64, or
// that holds up another address; and sessions that never expire or grow without bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "web/Auth.h"

namespace {

using namespace std::chrono_literals;
using Clock = TAuth::Clock;

sockaddr_storage Address(const char* Text)
{
    sockaddr_storage Storage{};
    if (inet_pton(AF_INET, Text, &reinterpret_cast<sockaddr_in*>(&Storage)->sin_addr) == 1) {
        Storage.ss_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, Text, &reinterpret_cast<sockaddr_in6*>(&Storage)->sin6_addr), 1) << Text;
        Storage.ss_family = AF_INET6;
    }
    return Storage;
}

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Auth.SetClock([this] { return Now; });
    }

    TAuth Auth{"secret"};
    Clock::time_point Now = Clock::time_point() + 1000h;
};

TEST_F(AuthTest, WrongPasswordsWaitLongerEachTimeUpToFifteenMinutes)
{
    const auto Host = Address("2001:db8:1:2::10");
    for (unsigned i = 1; i < TAuth::FREE_TRIES; ++i) {
        EXPECT_EQ(Auth.Try(Host, "wrong").Outcome, TAuth::EAttempt::Wrong) << i;
        EXPECT_FALSE(Auth.Limited(Host)) << i;
    }
    std::vector<long> Waits;
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(Auth.Try(Host, "wrong").Outcome, TAuth::EAttempt::Wrong) << i;
        const auto Wait = Auth.Limited(Host);
        ASSERT_TRUE(Wait) << i;
        Waits.push_back(static_cast<long>(Wait->count()));
        // A try meanwhile, even the right one, is refused and changes nothing.
        Now += *Wait - 1s;
        const TAuth::TAttempt Early = Auth.Try(Host, "secret");
        EXPECT_EQ(Early.Outcome, TAuth::EAttempt::Limited) << i;
        EXPECT_EQ(Early.RetryAfter, 1s) << i;
        Now += 1s;
    }
    EXPECT_EQ(Waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900, 900, 900}));
    // Another address of the same /64 waits too; another /64 and an IPv4 client do not.
    EXPECT_EQ(Auth.Try(Host, "wrong").Outcome, TAuth::EAttempt::Wrong);
    EXPECT_TRUE(Auth.Limited(Address("2001:db8:1:2:ffff::1")));
    EXPECT_FALSE(Auth.Limited(Address("2001:db8:1:3::10")));
    EXPECT_EQ(Auth.Try(Address("192.0.2.7"), "secret").Outcome, TAuth::EAttempt::Right);
    // Once the wait is over the right one is taken, and the count starts afresh.
    Now += 900s;
    EXPECT_EQ(Auth.Try(Address("2001:db8:1:2::99"), "secret").Outcome, TAuth::EAttempt::Right);
    EXPECT_EQ(Auth.Try(Host, "wrong").Outcome, TAuth::EAttempt::Wrong);
    EXPECT_FALSE(Auth.Limited(Host));
}

TEST_F(AuthTest, AnIpv4MappedAddressCountsAsItsIpv4Address)
{
    for (unsigned i = 0; i < TAuth::FREE_TRIES; ++i) {
        Auth.Try(Address("::ffff:192.0.2.8"), "wrong");
    }
    EXPECT_TRUE(Auth.Limited(Address("192.0.2.8")));
    EXPECT_FALSE(Auth.Limited(Address("192.0.2.9")));
}

TEST_F(AuthTest, SessionsExpireWhenIdleAndTheOldestGoesFromAFullTable)
{
    const std::string First = Auth.NewSession();
    ASSERT_EQ(First.size(), 64u);
    const auto Token = Auth.Session(First);
    ASSERT_TRUE(Token);
    EXPECT_NE(*Token, First);
    EXPECT_FALSE(Auth.Session(First.substr(0, 16) + std::string(48, '0'))) << "the key alone opened it";
    Now += TAuth::SESSION_IDLE - 1s;
    EXPECT_TRUE(Auth.Session(First)) << "used within its idle time";
    Now += TAuth::SESSION_IDLE + 1s;
    EXPECT_FALSE(Auth.Session(First)) << "idle too long";

    std::vector<std::string> Made;
    for (size_t i = 0; i < TAuth::MAX_SESSIONS; ++i) {
        Made.push_back(Auth.NewSession());
        Now += 1s;
    }
    Auth.Session(Made[0]);
    Auth.NewSession();
    EXPECT_TRUE(Auth.Session(Made[0])) << "the one used last went";
    EXPECT_FALSE(Auth.Session(Made[1])) << "the least recently used stayed";
    EXPECT_TRUE(Auth.Session(Made.back()));
    Auth.EndSession(Made.back());
    EXPECT_FALSE(Auth.Session(Made.back()));
}

} // namespace
