// Code written against the plain names, through the opt-in header: each name must be the
// library's own (the same type, the same call), not a copy of it. The rest of the tree names the
// library as deviceaccess::...; only this file takes the plain names.
#include <gtest/gtest.h>

#include <type_traits>

#include <deviceaccess/DeviceAccessVersion.h>
#include <deviceaccess/devices/GlobalNames.h>

namespace {

static_assert(std::is_same_v<TIPConnection, deviceaccess::TIPConnection>);
static_assert(std::is_same_v<TKippelVexa, deviceaccess::TKippelVexa>);
static_assert(std::is_same_v<Exception, deviceaccess::Exception>);
static_assert(std::is_same_v<TByteArray, deviceaccess::TByteArray>);

TEST(GlobalNames, PlainNamesReachTheLibrary)
{
    TIPConnection IPCon;
    TKippelVexa IO("b6E", IPCon);
    EXPECT_EQ(IO.GetUID(), TDevice::UIDFromText("b6E"));
    EXPECT_EQ(IPCon.GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    EXPECT_THROW(IO.GetPort('a'), ENotConnectedException);
    EXPECT_THROW(TKippelVexa("b6E ", IPCon), Exception);
    EXPECT_EQ(GetLengthFromData(TByteArray{0, 0, 0, 0, 12, 0, 0, 0}), 12);
    EXPECT_EQ(DeviceAccessVersionNumber(), DEVICEACCESS_VERSION_NUMBER);
}

} // namespace
