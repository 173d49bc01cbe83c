#include "sim/ClientSession.h"

bool TClientSession::Feed(std::span<const uint8_t> Data, TByteArray& Out)
{
    return Framer.Feed(Data, [&](const TByteArray& Packet) { Simulator.HandlePacket(Client, Packet, Out); });
}
