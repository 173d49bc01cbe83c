// Catches header readers that misplace a bit field or let the ignored low bits leak in, and a
// longest packet that is built or framed short.
#include <gtest/gtest.h>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/connection/PacketFramer.h>

using deviceaccess::GetErrorCodeFromData;
using deviceaccess::GetFunctionIDFromData;
using deviceaccess::GetLengthFromData;
using deviceaccess::GetResponseExpectedFromData;
using deviceaccess::GetSequenceNumberFromData;
using deviceaccess::GetUIDFromData;
using deviceaccess::IPCON_FUNCTION_ENUMERATE;
using deviceaccess::IPCON_HEADER_LENGTH;
using deviceaccess::TByteArray;
using deviceaccess::TIPConnection;
using deviceaccess::detail::TPacketFramer;

namespace {

// Builds a bare 8-byte header in which only the last two bytes vary. Its length byte says 12
// although no payload follows, so the tests using it need readers that do not compare that byte
// with the array's size.
TByteArray Header(uint8_t Byte6, uint8_t Byte7)
{
    return {0xB0, 0x84, 0x00, 0x00, 0x0C, 0x03, Byte6, Byte7};
}

TEST(PacketHeader, ReadsUidLengthAndFunction)
{
    // Bytes 0 to 3 hold the UID, low byte first (0x84B0 is 33968), byte 4 the length and byte 5
    // the function.
    const TByteArray Packet = {0xB0, 0x84, 0x00, 0x00, 0x0C, 0x03, 0x10, 0x00, 0x61, 0x01, 0x6F, 0x00};
    EXPECT_EQ(GetUIDFromData(Packet), 33968u);
    EXPECT_EQ(GetLengthFromData(Packet), 12);
    EXPECT_EQ(GetFunctionIDFromData(Packet), 3);
}

TEST(PacketHeader, ReadsSequenceNumberAndFlag)
{
    struct Case {
        uint8_t Byte6;
        uint8_t Sequence;
        bool Expected;
    };
    // The upper four bits are the sequence number, bit 3 is the flag and the lower three are
    // ignored: 0xF8 gives 15 and true, 0x07 gives 0 and false.
    for (const Case& c :
         {Case{0xF8, 15, true}, Case{0x07, 0, false}, Case{0x18, 1, true}, Case{0x10, 1, false}, Case{0x0F, 0, true}}) {
        // The cast makes a failure print a number; a uint8_t would be printed as a character.
        EXPECT_EQ(GetSequenceNumberFromData(Header(c.Byte6, 0)), c.Sequence) << int(c.Byte6);
        EXPECT_EQ(GetResponseExpectedFromData(Header(c.Byte6, 0)), c.Expected) << int(c.Byte6);
    }
}

TEST(PacketHeader, ReadsErrorCodeFromTopBitsOnly)
{
    // Only the top two bits count: 0xFF shifted right by 6 is 3, while 0x3F leaves 0.
    const std::pair<uint8_t, uint8_t> Cases[] = {{0x40, 1}, {0x80, 2}, {0xFF, 3}, {0x3F, 0}, {0x00, 0}};
    for (const auto& [Byte7, Code] : Cases) {
        EXPECT_EQ(GetErrorCodeFromData(Header(0x10, Byte7)), Code) << int(Byte7);
    }
}

TEST(PacketHeader, LongestPacketCarries247PayloadBytes)
{
    TIPConnection IPCon;
    // 255 is the largest value the one-byte length can hold. No connection has to be open to build
    // a request.
    const TByteArray Request = IPCon.CreateRequestPacket(nullptr, IPCON_FUNCTION_ENUMERATE, 255);
    EXPECT_EQ(Request.size(), 255u);
    EXPECT_EQ(GetLengthFromData(Request), 255);

    // A stream of the longest packet and the shortest one is cut into exactly those two.
    TByteArray Longest(255);
    for (size_t i = 0; i < Longest.size(); ++i) {
        Longest[i] = static_cast<uint8_t>(i);
    }
    // The fill left 4 here, which is below the header size; the framer needs the real length in
    // this byte.
    Longest[4] = 255;
    TByteArray Stream = Longest;
    const TByteArray Shortest = {1, 2, 3, 4, 8, 5, 0x10, 0};
    Stream.insert(Stream.end(), Shortest.begin(), Shortest.end());
    TPacketFramer Framer;
    std::vector<TByteArray> Packets;
    EXPECT_TRUE(
        Framer.Feed(Stream.data(), Stream.size(), [&](TByteArray Packet) { Packets.push_back(std::move(Packet)); }));
    ASSERT_EQ(Packets.size(), 2u);
    EXPECT_EQ(Packets[0], Longest);
    EXPECT_EQ(Packets[0].size() - IPCON_HEADER_LENGTH, 247u);
    EXPECT_EQ(Packets[1], Shortest);
    // Nothing may stay buffered once both packets are complete.
    EXPECT_EQ(Framer.PendingSize(), 0u);
}

} // namespace
