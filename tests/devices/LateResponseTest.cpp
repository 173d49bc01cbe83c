// Catches a response that comes after its call timed out being taken as the answer of a later
// call of the same function, which got the same sequence number 15 requests on, and numbers held
// for answers that never come that stay held once the connection is new. Against vexasim, whose
// `delay` holds every response back and whose `hide` answers nothing; the board's own state is
// read through its control channel.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "tests/support/Deadline.h"
#include "tests/support/EventLog.h"
#include "tests/support/MessageOf.h"
#include "tests/support/SimProcess.h"

using deviceaccess::ETimeoutException;
using deviceaccess::KIPPEL_VEXA_DIRECTION_OUT;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

namespace {

using namespace std::chrono_literals;

class LateResponseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        IPCon.OnConnected([this](TIPConnection*, uint8_t Reason) { Log.Add("connected " + std::to_string(Reason)); });
        IPCon.Connect("127.0.0.1", Daemon.Port);
        // Port a driven high, port b low; answered, so the connection's probe has taken its
        // sequence number by the time the cases count theirs.
        IO.SetPortConfiguration('a', 0xFF, KIPPEL_VEXA_DIRECTION_OUT, true);
        IO.SetPortConfiguration('b', 0xFF, KIPPEL_VEXA_DIRECTION_OUT, false);
        ASSERT_EQ(IO.GetPort('a'), 0xFF);
        ASSERT_EQ(IO.GetPort('b'), 0x00);
    }
    void TearDown() override { IPCon.EnsureDisconnected(); }

    int BoardValue(const char* Port)
    {
        const std::string Answer = Control("state");
        return nlohmann::json::parse(Answer.substr(Answer.find(' ') + 1))["ports"][Port]["value"].get<int>();
    }

    simtest::TSimProcess Daemon;
    simtest::TControl Control{Daemon.ControlPort};
    TEventLog Log;
    TIPConnection IPCon;
    TKippelVexa IO{"b6E", IPCon};
};

// GetPort('a') times out; its answer comes while GetPort('b'), 15 requests later and so with the
// same sequence number, waits for its own.
TEST_F(LateResponseTest, AnAnswerThatComesAfterItsCallTimedOutIsNotTakenForALaterOnes)
{
    ASSERT_EQ(Control("delay 1500"), "ok");
    IPCon.SetTimeout(1000);
    EXPECT_EQ(MessageOf<ETimeoutException>([&] { IO.GetPort('a'); }),
              "Did not receive response in time for function ID 2");
    for (int i = 0; i < 14; ++i) {
        IO.SetPort('b', 0x00);
    }
    IPCon.SetTimeout(5000);
    const auto Asked = std::chrono::steady_clock::now();
    EXPECT_EQ(IO.GetPort('b'), BoardValue("b"));
    // Its own answer, held back like every other, not port a's, which came after 500 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - Asked, 1400ms);
    EXPECT_EQ(BoardValue("a"), 0xFF);

    ASSERT_EQ(Control("delay 0"), "ok");
    EXPECT_EQ(IO.GetPort('a'), 0xFF);
    EXPECT_EQ(IO.GetPort('b'), 0x00);
}

// Without the board nothing is answered: after 15 time-outs of one function every sequence number
// waits for an answer, and a further call is refused without being sent rather than risk taking
// a late one. A new connection frees them all: no answer of the old one can come over it.
TEST_F(LateResponseTest, NumbersHeldForAnswersThatNeverCameComeFreeWithANewConnection)
{
    ASSERT_EQ(Control("hide 3600000"), "ok");
    IPCon.SetTimeout(100);
    for (int i = 0; i < 15; ++i) {
        EXPECT_THROW(IO.GetPort('a'), ETimeoutException);
    }
    const std::string Refused = "Did not receive response in time for function ID 2: the responses to 15 earlier "
                                "requests of it are still outstanding, so this one was not sent";
    EXPECT_EQ(MessageOf<ETimeoutException>([&] { IO.GetPort('a'); }), Refused);
    // Another function of the same board still has its numbers.
    ASSERT_EQ(Control("clear"), "ok");
    EXPECT_EQ(IO.GetPortInterrupt('a'), 0x00);
    EXPECT_EQ(MessageOf<ETimeoutException>([&] { IO.GetPort('a'); }), Refused);

    ASSERT_EQ(Control("drop graceful"), "ok dropped 1");
    ASSERT_TRUE(Log.WaitFor("connected 1", 10000));
    IPCon.SetTimeout(2500);
    EXPECT_EQ(IO.GetPort('a'), 0xFF);
}

} // namespace
