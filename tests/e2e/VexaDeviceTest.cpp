// Catches a Vexa method that puts its fields at the wrong offsets or reads its result from the
// wrong bytes, a callback that misses its handler, reaches it with the wrong arguments or off the
// callback thread, and a response-expected setting that does not make a setter wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "tests/support/EventLog.h"
#include "tests/support/SimProcess.h"

using deviceaccess::ENotSupportedException;
using deviceaccess::KIPPEL_VEXA_DEVICE_IDENTIFIER;
using deviceaccess::KIPPEL_VEXA_DIRECTION_IN;
using deviceaccess::KIPPEL_VEXA_DIRECTION_OUT;
using deviceaccess::KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;
using deviceaccess::TVersionNumber;

namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so every test talks to a daemon of its own and a
// delay, an injected error or a port setting from one test can't reach the next.
class VexaDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { IPCon.Connect("127.0.0.1", Daemon.Port); }
    void TearDown() override { IPCon.Disconnect(); }

    // Reads the port over the control connection instead of through the device's getters, so a
    // setter and a getter that share the same wrong offset can't hide each other's mistake. The
    // JSON starts after the answer's first space.
    nlohmann::json BoardPort(const char* Port)
    {
        const std::string Answer = Control("state");
        return nlohmann::json::parse(Answer.substr(Answer.find(' ') + 1))["ports"][Port];
    }

    // The order of these members matters: Control is built from the daemon's port and IO from
    // IPCon, so each must come after what it uses.
    simtest::TSimProcess Daemon;
    simtest::TControl Control{Daemon.ControlPort};
    TIPConnection IPCon;
    TKippelVexa IO{"b6E", IPCon};
    TEventLog Events;
};

TEST_F(VexaDeviceTest, SettersChangeTheBoardAndGettersReadItBack)
{
    // A direction bit of 1 is an input.
    IO.SetPortConfiguration('a', 0x0F, KIPPEL_VEXA_DIRECTION_OUT, true);
    // Selects bits 4 and 5 alone, so the four outputs set before stay high: direction 0x30, value
    // 0x0F.
    IO.SetPortConfiguration('a', 0x30, KIPPEL_VEXA_DIRECTION_IN, false);
    uint8_t Direction = 0, Value = 0;
    IO.GetPortConfiguration('a', Direction, Value);
    EXPECT_EQ(Direction & 0x3F, 0x30);
    EXPECT_EQ(Value & 0x3F, 0x0F);
    EXPECT_EQ(BoardPort("a")["direction"].get<int>() & 0x3F, 0x30);

    IO.SetPortConfiguration('b', 0x07, KIPPEL_VEXA_DIRECTION_OUT, false);
    IO.SetPort('b', 0x05);
    EXPECT_EQ(IO.GetPort('b') & 0x07, 0x05);
    // Only bits 0 and 1 are selected: 101 becomes 110, with bit 2 kept from the SetPort before.
    IO.SetSelectedValues('b', 0x03, 0x02);
    EXPECT_EQ(IO.GetPort('b') & 0x07, 0x06);
    EXPECT_EQ(BoardPort("b")["value"].get<int>() & 0x07, 0x06);

    // Four different bytes, so a swapped or shifted byte changes the number read back.
    IO.SetDebouncePeriod(0x01020304);
    EXPECT_EQ(IO.GetDebouncePeriod(), 0x01020304u);
    IO.SetDebouncePeriod(10);

    IO.SetPortInterrupt('a', 0x30);
    EXPECT_EQ(IO.GetPortInterrupt('a'), 0x30);
    EXPECT_EQ(IO.GetPortInterrupt('b'), 0x00);

    // The setter takes a bit mask and the getter a pin number: 0x04 is pin 2. The time is long
    // enough for the monoflop to be still running when it is read.
    IO.SetPortMonoflop('b', 0x04, 0x04, 60000);
    uint8_t MonoflopValue = 0;
    uint32_t Time = 0, TimeRemaining = 0;
    IO.GetPortMonoflop('b', 2, MonoflopValue, Time, TimeRemaining);
    EXPECT_EQ(MonoflopValue, 1);
    EXPECT_EQ(Time, 60000u);
    EXPECT_GT(TimeRemaining, 0u);
    EXPECT_LE(TimeRemaining, 60000u);
}

TEST_F(VexaDeviceTest, GetIdentityReadsEveryField)
{
    // Filled beforehand so that a field the call leaves untouched fails the test, above all
    // ConnectedUID, which must come back empty.
    std::string UID = "stale", ConnectedUID = "stale";
    char Position = 0;
    TVersionNumber Hardware{}, Firmware{};
    uint16_t DeviceIdentifier = 0;
    IO.GetIdentity(UID, ConnectedUID, Position, Hardware, Firmware, DeviceIdentifier);
    EXPECT_EQ(UID, "b6E");
    EXPECT_EQ(ConnectedUID, "");
    EXPECT_EQ(Position, 'a');
    EXPECT_EQ(Hardware, (TVersionNumber{1, 0, 0}));
    EXPECT_EQ(Firmware, (TVersionNumber{2, 0, 3}));
    EXPECT_EQ(DeviceIdentifier, KIPPEL_VEXA_DEVICE_IDENTIFIER);
}

// Puts sender, arguments and thread into one string, so a single wait checks them all. It must be
// called inside the handler, as it compares the current thread with Main. Without the int casts
// the masks would print as characters.
std::string Describe(TKippelVexa* Sender, const TKippelVexa* Expected, char Port, uint8_t First, uint8_t Second,
                     std::thread::id Main)
{
    std::ostringstream Out;
    Out << (Sender == Expected ? "device " : "other ") << Port << ' ' << int(First) << ' ' << int(Second)
        << (std::this_thread::get_id() == Main ? " main" : " callback");
    return Out.str();
}

TEST_F(VexaDeviceTest, InterruptReachesItsHandlerOnTheCallbackThread)
{
    const auto Main = std::this_thread::get_id();
    IO.OnInterrupt([&](TKippelVexa* Sender, char Port, uint8_t InterruptMask, uint8_t ValueMask) {
        Events.Add(Describe(Sender, &IO, Port, InterruptMask, ValueMask & 0x30, Main));
    });
    IO.SetDebouncePeriod(1);
    IO.SetPortConfiguration('a', 0x30, KIPPEL_VEXA_DIRECTION_IN, true);
    IO.SetPortInterrupt('a', 0x30);
    // Pulls bit 4 (16) low while bit 5 stays high, hence mask 16 and value 32 in the expected
    // event.
    ASSERT_EQ(Control("input a 16 0"), "ok");
    EXPECT_TRUE(Events.WaitFor("device a 16 32 callback")) << ::testing::PrintToString(Events.All());
}

TEST_F(VexaDeviceTest, MonoflopDoneReachesItsHandlerOnTheCallbackThread)
{
    const auto Main = std::this_thread::get_id();
    IO.OnMonoflopDone([&](TKippelVexa* Sender, char Port, uint8_t SelectionMask, uint8_t ValueMask) {
        Events.Add(Describe(Sender, &IO, Port, SelectionMask, ValueMask & 0x0C, Main));
    });
    IO.SetPortConfiguration('b', 0x0C, KIPPEL_VEXA_DIRECTION_OUT, false);
    // Pin 2 starts high and pin 3 low; when the time is up both flip, so the handler gets mask 12
    // and value 8.
    IO.SetPortMonoflop('b', 0x0C, 0x04, 50);
    EXPECT_TRUE(Events.WaitFor("device b 12 8 callback")) << ::testing::PrintToString(Events.All());
}

TEST_F(VexaDeviceTest, SetPortConfigurationWaitsForTheResponseOnlyWhenAskedTo)
{
    // Must match the delay given to the daemon in the next line.
    constexpr auto DELAY = 400ms;
    ASSERT_EQ(Control("delay 400"), "ok");
    const auto Timed = [this] {
        const auto Start = std::chrono::steady_clock::now();
        IO.SetPortConfiguration('a', 0x01, KIPPEL_VEXA_DIRECTION_OUT, false);
        return std::chrono::steady_clock::now() - Start;
    };
    EXPECT_LT(Timed(), DELAY);
    IO.SetResponseExpected(KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION, true);
    // The 10 ms are slack for timer differences between the two processes.
    EXPECT_GE(Timed(), DELAY - 10ms);

    // An answered error now reaches the caller.
    ASSERT_EQ(Control("delay 0"), "ok");
    // The throw depends on the response-expected setting still being on from above: without it the
    // setter would not wait for the error.
    ASSERT_EQ(Control("error 1"), "ok");
    EXPECT_THROW(IO.SetPortConfiguration('a', 0x01, KIPPEL_VEXA_DIRECTION_OUT, false), ENotSupportedException);
}

} // namespace
