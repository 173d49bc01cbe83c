/*
 * Turns packets and events into JSON objects and appends them to a log file. Packet decodes the
 * header fields and gives the payload as hex, while Event takes an object the caller has built.
 * Both end in Write, which stamps the time and puts out the line. An arrival time, once set, goes
 * into later "in" packets until it is replaced.
 */
#include "sim/PacketLog.h"

#include <chrono>
#include <string_view>

#include <deviceaccess/connection/Base58.h>
#include <deviceaccess/connection/Exceptions.h>

using deviceaccess::Exception;
using deviceaccess::detail::Base58Encode;

std::string ToHex(std::span<const uint8_t> Bytes)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Text;
    Text.reserve(Bytes.size() * 2);
    for (const uint8_t B : Bytes) {
        Text += Digits[B >> 4];
        Text += Digits[B & 0x0F];
    }
    return Text;
}

TPacketLog::TPacketLog(const std::string& Path) : Out(Path, std::ios::out | std::ios::app)
{
    if (!Out) {
        throw Exception("Could not open log file " + Path);
    }
}

void TPacketLog::Packet(const char* Direction, uint32_t Client, std::span<const uint8_t> Packet)
{
    // The UID comes low byte first: bytes 01 02 00 00 give 513. Widening before the shift keeps a
    // high top byte out of an int's sign bit.
    const uint32_t UID = static_cast<uint32_t>(Packet[0]) | static_cast<uint32_t>(Packet[1]) << 8 |
                         static_cast<uint32_t>(Packet[2]) << 16 | static_cast<uint32_t>(Packet[3]) << 24;
    nlohmann::json Line = {
        {"dir", Direction},
        {"client", Client},
        {"uid", Base58Encode(UID)},
        {"uid_num", UID},
        {"len", Packet[4]},
        {"fid", Packet[5]},
        {"seq", (Packet[6] >> 4) & 0x0F},
        {"response_expected", ((Packet[6] >> 3) & 1) == 1},
        {"err", (Packet[7] >> 6) & 3},
        {"payload", ToHex(Packet.subspan(8))},
    };
    // Compared as text, since == on two char pointers would compare addresses.
    if (ArrivalUs && std::string_view(Direction) == "in") {
        Line["rx_us"] = *ArrivalUs;
    }
    Write(Line);
}

void TPacketLog::Event(nlohmann::json Line)
{
    Write(Line);
}

void TPacketLog::Write(nlohmann::json& Line)
{
    const auto Now = std::chrono::system_clock::now().time_since_epoch();
    Line["t_us"] = std::chrono::duration_cast<std::chrono::microseconds>(Now).count();
    Out << Line.dump() << '\n' << std::flush;
}
