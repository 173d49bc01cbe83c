/*
 * Cuts a client's bytes into packets and has the simulator answer each into Out; Ended outlives
 * the call, so later feeds answer nothing.
 */
#include "sim/ClientSession.h"

using deviceaccess::TByteArray;

bool TClientSession::Feed(std::span<const uint8_t> Data, TByteArray& Out,
                          const std::function<bool(const TByteArray& Packet)>& AfterPacket)
{
    return Framer.Feed(Data, [&](const TByteArray& Packet) {
        if (Ended) {
            return;
        }
        Simulator.HandlePacket(Client, Packet, Out);
        if (AfterPacket && !AfterPacket(Packet)) {
            Ended = true;
        }
    });
}
