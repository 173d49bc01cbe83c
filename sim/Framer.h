#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <deviceaccess/connection/ByteArray.h>
#include <deviceaccess/connection/IPConnection.h>

// Cuts one client's byte stream into packets by the length byte. It holds at most one partial
// packet (under 255 bytes), so nothing a client sends makes it grow.
// Not the library's TPacketFramer: that one appends each read whole before cutting it and hands
// every packet out as an array of its own, for the queues it feeds. The daemon instead takes a
// read byte by byte into one array per client and reuses it for every packet, so a client's
// framing costs one packet's memory whatever the read size, and no allocation per packet.
class TFramer {
public:
    TFramer() { Pending.reserve(deviceaccess::IPCON_MAX_PACKET_LENGTH); }

    // Calls OnPacket(const TByteArray&) for each complete packet; the array is reused afterwards.
    // Returns false once a length byte below 8 shows up: such a stream has no next packet to find,
    // so the framer stays broken and cuts nothing more.
    template <typename F>
    bool Feed(std::span<const uint8_t> Data, F&& OnPacket)
    {
        size_t Pos = 0;
        while (!Broken && Pos < Data.size()) {
            const size_t Want = Pending.size() <= 4 ? 5 : Pending[4];
            const size_t Take = std::min(Want - Pending.size(), Data.size() - Pos);
            Pending.insert(Pending.end(), Data.begin() + Pos, Data.begin() + Pos + Take);
            Pos += Take;
            if (Pending.size() == 5 && Pending[4] < deviceaccess::IPCON_HEADER_LENGTH) {
                Broken = true;
                Pending.clear();
            } else if (Pending.size() >= deviceaccess::IPCON_HEADER_LENGTH && Pending.size() == Pending[4]) {
                OnPacket(static_cast<const deviceaccess::TByteArray&>(Pending));
                Pending.clear();
            }
        }
        return !Broken;
    }

    bool IsBroken() const { return Broken; }
    size_t PendingSize() const { return Pending.size(); }

private:
    deviceaccess::TByteArray Pending;
    bool Broken = false;
};
