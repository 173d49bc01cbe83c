// Catches a wrong UID fold, a device table that reorders or duplicates entries, a
// response-expected table that lets fixed entries change, and request headers that are off by
// a bit. Needs no daemon: nothing here sends.
#include <gtest/gtest.h>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "tests/support/MessageOf.h"

using deviceaccess::DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE;
using deviceaccess::DEVICE_RESPONSE_EXPECTED_FALSE;
using deviceaccess::DEVICE_RESPONSE_EXPECTED_TRUE;
using deviceaccess::ENotConnectedException;
using deviceaccess::Exception;
using deviceaccess::GetSequenceNumberFromData;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::IPCON_FUNCTION_ENUMERATE;
using deviceaccess::TByteArray;
using deviceaccess::TDevice;
using deviceaccess::TDeviceTable;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;
using deviceaccess::TVersionNumber;

namespace {

// A concrete device with no functions of its own. It makes SetResponseExpectedEntry public so that
// tests can fill the response-expected table themselves, and its GetIdentity leaves the out
// parameters untouched.
class TBareDevice : public TDevice {
public:
    using TDevice::SetResponseExpectedEntry;
    using TDevice::TDevice;
    void GetIdentity(std::string&, std::string&, char&, TVersionNumber&, TVersionNumber&, uint16_t&) override {}
};

TEST(Device, FoldsLongUidsInto32Bits)
{
    EXPECT_EQ(TDevice::FoldUID(33968), 33968u);
    EXPECT_EQ(TDevice::FoldUID(0xFFFFFFFFULL), 0xFFFFFFFFu);
    // The first value past 32 bits: bit 32 lands on bit 16. Plain truncation would give 0, the
    // connection's own UID.
    EXPECT_EQ(TDevice::FoldUID(0x100000000ULL), 0x00010000u);
    EXPECT_EQ(TDevice::FoldUID(0x123456789ABCDEF0ULL), 0x4938AEF0u);
}

TEST(Device, DecodesItsUidText)
{
    // The connection is declared before its devices so that it outlives them: a device's
    // destructor takes its UID out of the connection's table.
    TIPConnection IPCon;
    TBareDevice Device("b6E", IPCon);
    // In Base58 'b' is 10, '6' is 5 and 'E' is 38, so the text means 10 * 3364 + 5 * 58 + 38 =
    // 33968. The constructor also registers the device under that number.
    EXPECT_EQ(Device.GetUID(), 33968u);
    EXPECT_EQ(IPCon.GetDevices().Get(33968), &Device);
    EXPECT_EQ(Device.GetAPIVersion(), (TVersionNumber{0, 0, 0}));
}

// A text that names no board is refused when the proxy is made, instead of becoming some UID
// whose every call times out later.
TEST(Device, RefusesAUidTextThatNamesNoBoard)
{
    const std::pair<std::string, std::string> Refused[] = {
        {"", "empty"},
        {"b6E ", "' ' is not a Base58 digit (1-9, a-z without l, A-Z without I and O)"},
        {"b6E0", "'0' is not a Base58 digit (1-9, a-z without l, A-Z without I and O)"},
        {"b6l", "'l' is not a Base58 digit (1-9, a-z without l, A-Z without I and O)"},
        {"JPwcyDCgEuq", "more than 64 bits"}, // 2^64 exactly
        {"222222222222", "more than 64 bits"},
        {"1", "names UID 0, which is the connection's own"},
        {"bGT3TEpyV87", "names UID 0, which is the connection's own"}, // 2^62, whose folded bits are all 0
    };
    TIPConnection IPCon;
    for (const auto& [Text, Why] : Refused) {
        EXPECT_EQ(MessageOf<Exception>([&] { TBareDevice Device(Text, IPCon); }),
                  "Invalid UID \"" + Text + "\": " + Why);
    }
    // A refused constructor must leave no entry behind, or the table would point to a device that
    // never came to exist.
    EXPECT_EQ(IPCon.GetDevices().Get(0), nullptr);
    // Leading '1's are zeros, and the largest 64-bit value still fits.
    EXPECT_EQ(TBareDevice("11b6E", IPCon).GetUID(), 33968u);
    // The length limit holds even though the value would fit: 255 zeros before "b6E" still make
    // 33968. The message gives the length instead of the text.
    EXPECT_EQ(MessageOf<Exception>([&] { TBareDevice Device(std::string(255, '1') + "b6E", IPCon); }),
              "Invalid UID of 258 characters: more than 255");
    EXPECT_EQ(TBareDevice("JPwcyDCgEup", IPCon).GetUID(), TDevice::FoldUID(UINT64_MAX));
}

TEST(Device, ResponseExpectedTableGuardsFixedEntries)
{
    TIPConnection IPCon;
    TBareDevice Device("b6E", IPCon);
    // Both entries exist from construction on, before any SetResponseExpectedEntry, and 254 is
    // fixed.
    EXPECT_FALSE(Device.GetResponseExpected(253));
    EXPECT_FALSE(Device.GetResponseExpected(254));
    EXPECT_EQ(MessageOf<Exception>([&] { Device.GetResponseExpected(7); }), "Invalid function ID 7");
    EXPECT_EQ(MessageOf<Exception>([&] { Device.SetResponseExpected(7, true); }), "Invalid function ID 7");
    EXPECT_EQ(MessageOf<Exception>([&] { Device.SetResponseExpected(254, true); }),
              "Response Expected flag cannot be changed for function ID 254");

    Device.SetResponseExpectedEntry(20, DEVICE_RESPONSE_EXPECTED_TRUE);
    Device.SetResponseExpectedEntry(21, DEVICE_RESPONSE_EXPECTED_FALSE);
    Device.SetResponseExpectedEntry(22, DEVICE_RESPONSE_EXPECTED_ALWAYS_TRUE);
    Device.SetResponseExpected(20, false);
    EXPECT_FALSE(Device.GetResponseExpected(20));
    // Reaches the changeable entries 20 and 21, whatever they held before. The fixed ones keep
    // their value, which entry 22 shows after the call with false.
    Device.SetResponseExpectedAll(true);
    EXPECT_TRUE(Device.GetResponseExpected(20));
    EXPECT_TRUE(Device.GetResponseExpected(21));
    Device.SetResponseExpectedAll(false);
    EXPECT_FALSE(Device.GetResponseExpected(21));
    EXPECT_TRUE(Device.GetResponseExpected(22));
    EXPECT_FALSE(Device.GetResponseExpected(253));
    // SetResponseExpectedAll creates no entries: an ID that was never set up stays invalid.
    EXPECT_THROW(Device.GetResponseExpected(23), Exception);
}

TEST(DeviceTable, KeepsOneEntryPerUidInInsertionOrder)
{
    TIPConnection IPCon;
    TDeviceTable Table;
    // The keys used below are free choices: these devices have UIDs 1, 2 and 3, and register under
    // those in IPCon's table, not in Table.
    TBareDevice A("2", IPCon), B("3", IPCon), C("4", IPCon);
    EXPECT_EQ(Table.Get(7), nullptr);
    Table.Insert(7, &A);
    Table.Insert(7, &B);
    EXPECT_EQ(Table.Get(7), &B);
    Table.Insert(8, &A);
    Table.Insert(9, &C);
    // Removes an entry that has others on both sides, which must still be found. Removing the
    // absent 42 does nothing.
    Table.Remove(8);
    Table.Remove(42);
    EXPECT_EQ(Table.Get(7), &B);
    EXPECT_EQ(Table.Get(8), nullptr);
    EXPECT_EQ(Table.Get(9), &C);
}

TEST(DeviceTable, DestroyingADeviceRemovesWhateverHoldsItsUid)
{
    TIPConnection IPCon;
    auto A = std::make_unique<TBareDevice>("b6E", IPCon);
    TBareDevice B("b6E", IPCon);
    EXPECT_EQ(IPCon.GetDevices().Get(33968), &B);
    // Removal goes by UID, not by pointer: A's destructor drops the entry that B had taken over. B
    // lives on but is no longer found, and its own destructor later meets a table without its UID.
    A.reset();
    EXPECT_EQ(IPCon.GetDevices().Get(33968), nullptr);
}

TEST(RequestPacket, SequenceNumbersRun1To15AndNeverZero)
{
    TIPConnection IPCon;
    // 31 requests pass the wrap twice: i = 14 gives 15, i = 15 gives 1 again, and so does i = 30.
    for (int i = 0; i < 31; ++i) {
        const TByteArray Packet = IPCon.CreateRequestPacket(nullptr, IPCON_FUNCTION_ENUMERATE, 8);
        EXPECT_EQ(GetSequenceNumberFromData(Packet), i % 15 + 1) << i;
    }
}

// Bytes 0 to 3 hold the UID, low byte first (33968 is 0x84B0), byte 4 the whole length with the
// header, byte 5 the function ID. Byte 6 has the sequence number in its high four bits and the
// response-expected flag as 0x08. The connection counts for all devices, so the order of the calls
// here decides the expected bytes.
TEST(RequestPacket, HeadersAreByteExact)
{
    TIPConnection IPCon;
    TBareDevice Device("b6E", IPCon);
    Device.SetResponseExpectedEntry(1, DEVICE_RESPONSE_EXPECTED_FALSE);
    EXPECT_EQ(IPCon.CreateRequestPacket(nullptr, IPCON_FUNCTION_ENUMERATE, 8),
              (TByteArray{0x00, 0x00, 0x00, 0x00, 0x08, 0xFE, 0x10, 0x00}));
    EXPECT_EQ(IPCon.CreateRequestPacket(&Device, 1, 10),
              (TByteArray{0xB0, 0x84, 0x00, 0x00, 0x0A, 0x01, 0x20, 0x00, 0x00, 0x00}));
    Device.SetResponseExpected(1, true);
    // Third request, now with the flag set: 3 << 4 | 0x08 is 0x38.
    EXPECT_EQ(IPCon.CreateRequestPacket(&Device, 1, 10),
              (TByteArray{0xB0, 0x84, 0x00, 0x00, 0x0A, 0x01, 0x38, 0x00, 0x00, 0x00}));
    // 255 is the most that the single length byte can hold.
    const TByteArray Longest = IPCon.CreateRequestPacket(&Device, 1, 255);
    EXPECT_EQ(Longest.size(), 255u);
    EXPECT_EQ(Longest[4], 255);
    // An unknown function raises before a packet exists, and its number is never sent.
    EXPECT_THROW(IPCon.CreateRequestPacket(&Device, 99, 8), Exception);
}

TEST(KippelVexa, StartsWithItsResponseExpectedTable)
{
    TIPConnection IPCon;
    TKippelVexa IO("b6E", IPCon);
    EXPECT_EQ(IO.GetAPIVersion(), (TVersionNumber{2, 0, 0}));
    // Mixes changeable entries with fixed ones, such as 9 below. The cast makes a failure print a
    // number, since a uint8_t would print as a character.
    for (uint8_t Id : {1, 3, 10, 13, 9, 12}) {
        EXPECT_FALSE(IO.GetResponseExpected(Id)) << int(Id);
    }
    for (uint8_t Id : {2, 4, 5, 6, 7, 8, 11, 255}) {
        EXPECT_TRUE(IO.GetResponseExpected(Id)) << int(Id);
    }
    EXPECT_EQ(MessageOf<Exception>([&] { IO.GetResponseExpected(14); }), "Invalid function ID 14");
    EXPECT_EQ(MessageOf<Exception>([&] { IO.SetResponseExpected(9, true); }),
              "Response Expected flag cannot be changed for function ID 9");
    // An entry that starts as true may still be switched off; only fixed ones refuse.
    IO.SetResponseExpected(5, false);
    EXPECT_FALSE(IO.GetResponseExpected(5));
}

TEST(KippelVexa, CallsWhileUnconnectedRaiseNotConnected)
{
    TIPConnection IPCon;
    TKippelVexa IO("b6E", IPCon);
    // A setter raises just as a getter does, so a call made without a connection is not silently
    // lost.
    EXPECT_EQ(MessageOf<ENotConnectedException>([&] { IO.SetPortConfiguration('a', 1, 'o', true); }), "Not connected");
    EXPECT_EQ(MessageOf<ENotConnectedException>([&] { IO.GetPort('a'); }), "Not connected");
    EXPECT_EQ(MessageOf<ENotConnectedException>([&] { IPCon.Disconnect(); }), "Not connected");
    // The failed calls above leave the connection in its initial state, with its default settings.
    EXPECT_EQ(IPCon.GetConnectionState(), IPCON_CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(IPCon.GetTimeout(), 2500u);
    EXPECT_TRUE(IPCon.GetAutoReconnect());
    EXPECT_FALSE(IPCon.IsConnected());
}

} // namespace
